# The install layout. A packaged build installs a self-contained folder: the program at its top,
# which is the resource root (bundle_root()), with its resources beside it:
#   tindrel                     the program
#   assets/                     tindrel.png, silero_vad_v6.onnx
#   bin/                        ffmpeg and ffprobe, where the build machine has them
#   certs/cacert.pem            the trusted root certificates of the build machine
#   resources/                  community_worker.py, run by the diarization runtime's Python
#   build-capabilities.json     what this build can do, so no run has to detect it
# Any other build installs the program alone into bin/.
if(NOT TINDREL_PACKAGED)
  install(TARGETS tindrel RUNTIME DESTINATION bin)
  return()
endif()

install(TARGETS tindrel RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/assets/tindrel.png DESTINATION assets)
# The voice-activity model is fetched into assets/ by the set-up (tools/dev), never committed.
set(silero_model ${PROJECT_SOURCE_DIR}/assets/silero_vad_v6.onnx)
if(NOT EXISTS ${silero_model})
  message(WARNING "${silero_model} is missing: the packaged installation will lack the Silero model")
endif()
install(FILES ${silero_model} DESTINATION assets OPTIONAL)
install(FILES ${PROJECT_SOURCE_DIR}/resources/community_worker.py DESTINATION resources)

# Programs are copied as files (links resolved): the decoder may only run an ffmpeg that lies
# inside the installation.
foreach(tool ffmpeg ffprobe)
  string(TOUPPER ${tool} tool_variable)
  find_program(TINDREL_BUNDLED_${tool_variable} ${tool})
  set(bundled_${tool} false)
  if(TINDREL_BUNDLED_${tool_variable})
    file(REAL_PATH ${TINDREL_BUNDLED_${tool_variable}} tool_file)
    install(PROGRAMS ${tool_file} DESTINATION bin RENAME ${tool})
    set(bundled_${tool} true)
  endif()
endforeach()

set(TINDREL_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
  "PEM bundle of trusted root certificates that a packaged installation ships")
if(NOT EXISTS ${TINDREL_CA_BUNDLE})
  message(WARNING "${TINDREL_CA_BUNDLE} is missing: the packaged installation will ship no CA bundle")
endif()
install(FILES ${TINDREL_CA_BUNDLE} DESTINATION certs RENAME cacert.pem OPTIONAL)

# The built-in summary model uses the system's llama.cpp, a CPU build on the distributions this
# package is made on.
set(source_revision "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE source_revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0)
    set(source_revision "")
  endif()
endif()
set(capabilities "{\n  \"platform\": \"linux\",\n  \"architecture\": \"${CMAKE_SYSTEM_PROCESSOR}\",\n")
string(APPEND capabilities "  \"audio_backend\": \"PulseAudio\",\n  \"builtin_summary_accelerator\": \"cpu\",\n")
string(APPEND capabilities "  \"bundled_ffmpeg\": ${bundled_ffmpeg},\n  \"bundled_ffprobe\": ${bundled_ffprobe},\n")
string(APPEND capabilities "  \"bundled_parakeet_runtime\": false")
if(source_revision)
  string(APPEND capabilities ",\n  \"source_revision\": \"${source_revision}\"")
endif()
string(APPEND capabilities "\n}\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/build-capabilities.json ${capabilities})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/build-capabilities.json DESTINATION .)
