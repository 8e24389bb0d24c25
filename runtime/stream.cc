// The shared stream error values.
#include "runtime/stream.h"

namespace rt {

const qm::Error& ErrEOF() {
  // Built on the first call, so code running during static initialisation elsewhere can already
  // use it.
  static const qm::Error e = qm::Error::New("EOF", qm::ErrorKind::kTransport);
  return e;
}

const qm::Error& ErrUnexpectedEOF() {
  static const qm::Error e = qm::Error::New("unexpected EOF", qm::ErrorKind::kTransport);
  return e;
}

const qm::Error& ErrClosedPipe() {
  static const qm::Error e = qm::Error::New("io: read/write on closed pipe", qm::ErrorKind::kTransport);
  return e;
}

const qm::Error& ErrTimeout() {
  // The only one of the four with kTimeout, so the kind alone separates it from the kTransport
  // errors.
  static const qm::Error e = qm::Error::New("i/o timeout", qm::ErrorKind::kTimeout);
  return e;
}

}  // namespace rt
