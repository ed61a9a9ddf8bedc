# LFODownloadActor against the stand-in's download server (python3, openssl
# and the build's PKI; skipped with the reason when one is missing).
qv_add_test(cloud_lfo_download_actor_test SOURCES lfo_download_actor_test.cpp
  DEPS qv_cloud_lfo_download qv_cloud_testing qv_core_testing qv_files qv_sensor OpenSSL::Crypto ZLIB::ZLIB PkgConfig::QV_LFO_LZMA
  LABELS "standin;concurrency")
