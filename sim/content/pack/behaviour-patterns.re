(curl|wget)\s(.*\s)?(-o|-O|--output|--output-document)\s*/
^/(tmp|var/tmp|dev/shm)/
