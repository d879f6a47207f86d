#pragma once

// Present only when the ggml submodule was checked out.
#define GGML_STUB_PRESENT 1
