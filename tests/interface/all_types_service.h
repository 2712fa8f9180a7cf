// The service of all_types.ipi: sends back what it is sent and counts the calls that reach it.
#ifndef IPCPOKE_TESTS_INTERFACE_ALL_TYPES_SERVICE_H_
#define IPCPOKE_TESTS_INTERFACE_ALL_TYPES_SERVICE_H_

#include "all_types_interface.h"

namespace ipcpoke {

// Every single-value method passes through the `back` template, which copies the argument to the
// output and counts the call, while `pair` and `fail` fill their outputs and count for themselves.
// All of them share `calls_`, which `calls` reports without adding to it, so asking for the total
// does not change it.
class AllTypesService : public test::IAllTypesStub {
 protected:
  status_t i32(int32_t v, int32_t* out) override { return back(v, out); }
  status_t u32(uint32_t v, uint32_t* out) override { return back(v, out); }
  status_t i64(int64_t v, int64_t* out) override { return back(v, out); }
  status_t flag(bool v, bool* out) override { return back(v, out); }
  status_t real(double v, double* out) override { return back(v, out); }
  status_t text(const String16& v, String16* out) override { return back(v, out); }
  status_t maybe(const std::optional<String16>& v, std::optional<String16>* out) override {
    return back(v, out);
  }
  status_t none(NullBinder v, NullBinder* out) override { return back(v, out); }
  status_t raw(const std::vector<uint8_t>& v, std::vector<uint8_t>* out) override {
    return back(v, out);
  }
  status_t ints(const std::vector<int32_t>& v, std::vector<int32_t>* out) override {
    return back(v, out);
  }
  status_t outer(const test::Outer& v, test::Outer* out) override { return back(v, out); }
  status_t texts(const std::vector<std::vector<String16>>& v,
                 std::vector<std::vector<String16>>* out) override {
    return back(v, out);
  }
  status_t flags(const std::vector<bool>& v, std::vector<bool>* out) override {
    return back(v, out);
  }
  // The sum is `a` plus the length of `b`: 2 and a three-unit string give 5.
  status_t pair(int32_t a, const String16& b, int32_t* sum, String16* name) override {
    ++calls_;
    *sum = a + static_cast<int32_t>(b.size());
    *name = b;
    return OK;
  }
  // The output is set before the caller's chosen status goes back, whatever that status is; OK is
  // not refused and makes this a plain success answering 1.
  status_t fail(int32_t status, int32_t* never) override {
    ++calls_;
    *never = 1;
    return status;
  }
  status_t calls(uint32_t* count) override {
    *count = calls_;
    return OK;
  }

 private:
  // A new single-value method should return through here, or its calls go missing from the total.
  template <typename T>
  status_t back(const T& value, T* out) {
    ++calls_;
    *out = value;
    return OK;
  }

  uint32_t calls_ = 0;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TESTS_INTERFACE_ALL_TYPES_SERVICE_H_
