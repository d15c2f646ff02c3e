// How the library starts a server, beyond its program name (argv[0] "TavikE<n>", no arguments).
#pragma once

namespace tavik {

// On Linux the library hands the server a process descriptor of the application at this number.
// It says when the application has ended even when that happened before the server looked, which
// the server's parent process id cannot (an orphan's parent is whoever took it in). A server
// started without one follows its parent process id instead.
inline constexpr int kStarterDescriptor = 3;

// And the bell of the server it starts at this number: an event counter that the library adds
// to after each post, cheaper to ring than the doorbell's socket, which the server still serves
// (a server started otherwise has no bell). Rings carry nothing but the wake-up.
inline constexpr int kBellDescriptor = 4;

}  // namespace tavik
