#pragma once

const char* nemo_speech_version();
// The result of an input in which nothing was recognised.
const char* nemo_speech_empty_result();
