/* jemalloc reads this at its first allocation; the library's own definition is weak. */
const char *malloc_conf = "abort_conf:true,dirty_decay_ms:10000,muzzy_decay_ms:0";
