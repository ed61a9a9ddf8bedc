-- Test content: a script of the stand-in's scanner archive. The fake
-- scanner does not run it; it names the scripts it selected in its result.
description = "Reads a service's banner (stand-in content)"
categories = {"safe"}
portrule = function(host, port) return port.state == "open" end
action = function(host, port) return "banner" end
