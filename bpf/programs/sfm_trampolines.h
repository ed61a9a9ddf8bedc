#pragma once
// The SfmManager's side of the attachers' trampoline requests, for start-up
// to install (InstallTrampolineSfmRequests). Header only: the attachers do
// not link the sensor process, whose start-up creates the SfmManager.

#include "bpf/programs/program_loaders.h"
#include "sensor/state/sfm_manager.h"

class SfmManagerTrampolineRequests final : public ITrampolineSfmRequests {
public:
    void RequestSfmForTrampolines() override
    {
        SfmManager *sfm = GetSfmManager();
        if (sfm != nullptr) {
            sfm->RequestSfmForTrampolines();
        }
    }
};
