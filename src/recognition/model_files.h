#pragma once

// Where the program keeps the Whisper models it fetches: data_dir()/models/stt/<repository slug>/.
// Shared by the engine, which finds or fetches a model id's file there, and by the model loading
// and download code, which name the same folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace tindrel::recognition {

// The folder name of a hub repository: every character that is not a letter, a digit, ".", "_"
// or "-" becomes "_", then leading and trailing "_" go ("org/name" -> "org_name"). Letters and
// digits are Unicode ones; a byte that is not well-formed UTF-8 counts as one other character.
std::string repo_slug(std::string_view repo_id);

// data_dir()/models/stt/<repo_slug(repo_id)>, computed afresh on every call and never created here.
// Raises std::invalid_argument for a repository whose slug cannot name a folder of its own.
std::filesystem::path stt_model_folder(std::string_view repo_id);

}  // namespace tindrel::recognition
