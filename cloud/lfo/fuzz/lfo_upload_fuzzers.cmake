# libFuzzer program of the upload answers' assembly (built with QV_FUZZ=ON).
qv_add_fuzzer(lfo_upload_response_fuzz SOURCES lfo_upload_response_fuzz.cpp DEPS qv_cloud_lfo_upload_protocol)
