#pragma once

// The process's end and its forks, as the library's calls see them.
namespace qlt::platform {

// Marks the process's exit as begun; called once, on the exiting thread, by the library's exit
// handler. A forked child starts with it unmarked.
void BeginExit();

// True on every thread but the exiting one once the process's exit has begun. A call that can
// run longer than the exit waits for it (a file load, a warm-up, a firmware transfer, any loop
// that waits or reads) checks it between its steps and leaves with a failure, so that it is out
// of the library before the exit ends the UI toolkit and the runtime's static objects.
bool ExitUnderway();

// Keeps an object that a forked child inherited from its parent reachable for good: the child
// neither uses nor frees what belongs to the parent's units, and no leak check reports it.
void KeepInherited(const void* object);

}  // namespace qlt::platform
