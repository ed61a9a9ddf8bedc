^/tmp/
^/dev/shm/
