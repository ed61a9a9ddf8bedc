# Large-file downloads as components: LFODownloadActor (class 0x40003EF) with
# its queue, connection and completion events, and the download-server
# enhancer (class 0x8000440).
qv_add_library(qv_cloud_lfo_download
  SOURCES lfo_download_actor.cpp lfo_download_services.cpp
  DEPS qv_cloud_lfo qv_cloud_link qv_cloud_net qv_sensor_state qv_core qv_runtime Threads::Threads
)
