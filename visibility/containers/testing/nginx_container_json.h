#pragma once
// One recorded container inspection reply of a Docker engine (an nginx
// container with a bind mount and twenty environment entries), compact, as
// the engine sends it; tests and benches read the same bytes.

#include <string>

namespace qv::testing {

inline std::string NginxContainerJson()
{
    std::string env;
    for (int i = 0; i < 20; ++i) {
        env += (i ? "," : "") + std::string("\"VAR") + std::to_string(i) + "=value-" + std::to_string(i) + "\"";
    }
    return R"({"Id":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","Created":"2024-01-01T00:00:00Z",)"
           R"("Path":"/docker-entrypoint.sh","Args":["nginx","-g","daemon off;"],)"
           R"("State":{"Status":"running","Running":true,"Paused":false,"OOMKilled":false,"Pid":4242,"ExitCode":0},)"
           R"("Image":"sha256:abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","Name":"/web",)"
           R"("HostConfig":{"Privileged":false,"PublishAllPorts":false,"ReadonlyRootfs":false,"CpuShares":0,)"
           R"("Memory":0,"NetworkMode":"bridge","PidMode":"","IpcMode":"private","Cgroup":"",)"
           R"("SecurityOpt":null,"CapAdd":null,"CapDrop":null,"Links":null,"Devices":[],)"
           R"("RestartPolicy":{"Name":"no","MaximumRetryCount":0}},)"
           R"("Mounts":[{"Type":"bind","Source":"/srv/www","Destination":"/usr/share/nginx/html","Mode":"",)"
           R"("RW":true,"Propagation":"rprivate"}],)"
           R"("Config":{"Hostname":"abc","User":"","Tty":false,"Env":[)" +
           env +
           R"(],"Image":"nginx:1.25","Labels":{"maintainer":"NGINX Docker Maintainers","tier":"web"}},)"
           R"("NetworkSettings":{"IPAddress":"172.17.0.2","Gateway":"172.17.0.1","MacAddress":"02:42:ac:11:00:02"}})";
}

} // namespace qv::testing
