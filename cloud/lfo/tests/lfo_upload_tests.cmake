qv_add_test(cloud_lfo_upload_protocol_test SOURCES lfo_upload_protocol_test.cpp DEPS qv_cloud_lfo_upload_protocol qv_runtime_testing)
# Against the stand-in's upload service (python3, openssl and the build's
# PKI; skipped with the reason when one is missing).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
qv_add_test(cloud_lfo_upload_actor_test SOURCES lfo_upload_actor_test.cpp
  DEPS qv_cloud_lfo_upload qv_cloud_testing qv_core_testing qv_response_quarantine_lfo OpenSSL::Crypto
  LABELS "standin;concurrency" KERNEL_CASES "LfoUploadIdentity.*")
qv_add_test(cloud_lfo_upload_events_test SOURCES lfo_upload_events_test.cpp DEPS qv_cloud_lfo_upload qv_core_testing)
