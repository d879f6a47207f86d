#pragma once

// The C functions of the WebRTC voice detector that libwebrtc-audio-processing exports without
// installing their header. The build checks that exactly these link.

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct WebRtcVadInst VadInst;

// A new instance, or null when memory runs out.
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
// 0 on success; must precede WebRtcVad_set_mode.
int WebRtcVad_Init(VadInst* handle);
// Aggressiveness 0 (least) to 3 (most); 0 on success, -1 for a mode outside that range.
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 voiced, 0 not voiced, -1 for a rate other than 8, 16, 32 or 48 kHz or a frame that is not
// 10, 20 or 30 ms long.
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
}
