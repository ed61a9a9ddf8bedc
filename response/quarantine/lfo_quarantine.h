#pragma once
// The quarantine store as the large-file upload reads it.

#include "cloud/lfo/lfo_upload_actor.h"

// A new reader over the store (freed by its upload actor); the factory the
// programs' class table gives the upload actor's row.
ILfoQuarantine *CreateLfoQuarantine();
