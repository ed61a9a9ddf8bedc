# Large-file uploads: the protocol's messages and hello (a library of its own
# for its fuzzer), and LFOUploadActor (class 0x40003FC) with its neighbours in
# the sensor.
qv_add_library(qv_cloud_lfo_upload_protocol
  SOURCES lfo_upload_protocol.cpp
  DEPS qv_runtime
)
qv_add_library(qv_cloud_lfo_upload
  SOURCES lfo_upload_actor.cpp lfo_upload_services.cpp
  DEPS qv_cloud_lfo_upload_protocol qv_cloud_link qv_cloud_net qv_bpf_ns_files qv_core qv_sensor_stores qv_runtime
       Threads::Threads
)
