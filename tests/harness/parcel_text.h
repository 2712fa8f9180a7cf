// The text Parcel::print gives for a parcel, captured as a string so that tests can build the
// reply they expect with Parcel writes and compare it with what the tool printed.
//
// Ownership: the parcel is only read; the text belongs to the caller.
// Thread-safety: stateless; each call uses a descriptor of its own.
#ifndef IPCPOKE_TESTS_HARNESS_PARCEL_TEXT_H_
#define IPCPOKE_TESTS_HARNESS_PARCEL_TEXT_H_

#include <string>

#include "ipcpoke/parcel.h"

namespace ipcpoke::harness {

// Parcel::print of `parcel` with flags 0, without the line end the tool adds after it.
std::string printedParcel(const Parcel& parcel);

}  // namespace ipcpoke::harness

#endif  // IPCPOKE_TESTS_HARNESS_PARCEL_TEXT_H_
