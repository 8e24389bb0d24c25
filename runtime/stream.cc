// The shared stream error values.
#include "runtime/stream.h"

namespace rt {

const qm::Error& ErrEOF() {
  static const qm::Error e = qm::Error::New("EOF");
  return e;
}

const qm::Error& ErrUnexpectedEOF() {
  static const qm::Error e = qm::Error::New("unexpected EOF");
  return e;
}

const qm::Error& ErrClosedPipe() {
  static const qm::Error e = qm::Error::New("io: read/write on closed pipe");
  return e;
}

const qm::Error& ErrTimeout() {
  static const qm::Error e = qm::Error::New("i/o timeout");
  return e;
}

}  // namespace rt
