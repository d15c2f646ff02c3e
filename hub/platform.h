// What the hub needs of the operating system besides sockets: where its files go, files only
// the owner may read, and waiting for the signal to stop. One implementation file per platform.
#pragma once

#include <string>

namespace tavik::hub {

// The user's runtime directory ($XDG_RUNTIME_DIR), or empty when there is none.
std::string RuntimeDir();
// Where the user's configuration and data of this project go ($XDG_CONFIG_HOME/tavik,
// $XDG_DATA_HOME/tavik, with the usual defaults under $HOME).
std::string ConfigDir();
std::string DataDir();

// Creates the directory and its parents; the last one with mode 0700.
bool MakePrivateDirectory(const std::string& path, std::string* error);
// Reads a secret; refuses a file that others may read or that is not the user's.
bool ReadSecretFile(const std::string& path, std::string* out, std::string* error);
// Creates a new file readable by its owner only (fails when it exists).
bool WriteSecretFile(const std::string& path, const std::string& content, std::string* error);

// Called before any thread starts: the stop signals are then taken by WaitForStopSignal only.
void BlockStopSignals();
// Waits for SIGTERM, SIGINT or SIGHUP; returns its number.
int WaitForStopSignal();

}  // namespace tavik::hub
