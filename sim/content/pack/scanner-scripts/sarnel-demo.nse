-- Test content: a script of the stand-in's scanner archive. The fake
-- scanner does not run it; it names the scripts it selected in its result.
description = "Names the demonstration service (stand-in content)"
categories = {"safe"}
portrule = function(host, port) return port.number == 28481 end
action = function(host, port) return "sarnel-demo" end
