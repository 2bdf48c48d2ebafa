// The library's one load-time initialiser.
#include "hook/startup.h"

__attribute__((constructor)) static void kelvaneLoaded() {
  klv::startUp();
}
