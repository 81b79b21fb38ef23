#pragma once

namespace qlt::platform {

// Starts the UI library for this copy of the library, once; later calls return at once. The
// start runs under a lock that every copy in the process finds, so two copies, or two threads,
// never start it at once, and it is kept while the library is loaded (the library stays
// resident once loaded): closing never shuts it down, so no shut-down can race a start, and
// nothing of it is released on a thread other than the one that took it. When this start is
// the one that brought the UI library up (the host runs no application object of its own), the
// library's thread support gives its GUI mutex up again on the starting thread, and the UI
// library's assertions go to the trace log instead of the host's stderr. At the process's exit
// this copy gives its start back, under the same lock, when `mayStop` (if given) agrees: it
// first ends what of this copy could still use the toolkit (calls, units' threads) and returns
// false when it could not, and the toolkit then stays up. Where the host runs an application
// object of its own, the toolkit is the host's: this copy neither starts nor ends it.
void StartUiLibrary(bool (*mayStop)() = nullptr);

// Guards the registration of the library's dialog classes with the UI library's class
// information. Every copy of the library registers the same class names; the UI library
// asserts on a name registered twice and prints that assertion to stderr. Built just before a
// registration and finished just after it, the guard keeps that assertion quiet when another
// copy registered the name first, and leaves everything else as it was.
class QuietDuplicateRegistration {
 public:
  explicit QuietDuplicateRegistration(const char* className);
  // Ends the guard; returns true, so that a static can hold it right after the registration.
  bool Finish();

 private:
  bool m_quiet = false;
  void* m_handler = nullptr;
};

}  // namespace qlt::platform
