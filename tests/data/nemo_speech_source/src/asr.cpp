/*
 * Supplies a version string and one fixed JSON result, and compiles only when both stub headers
 * set their markers to nonzero.
 */
#include "nemo_speech_asr.h"

#include "ggml_stub.h"
#include "sentencepiece_stub.h"

static_assert(GGML_STUB_PRESENT && SENTENCEPIECE_STUB, "both dependencies are in place");

const char* nemo_speech_version() { return NEMO_SPEECH_VERSION; }

const char* nemo_speech_empty_result() { return "{\"text\": \"\", \"words\": []}"; }
