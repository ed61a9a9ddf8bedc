(curl|wget)\s(.*\s)?(-o|-O|--output|--output-document)\s*/
^/dev/shm/|^/(tmp|var/tmp)/([^\x00]*/)?\.[^/\x00]+\x00
\x00chmod\s(.*\s)?\+x\s
