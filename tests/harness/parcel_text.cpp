#include "harness/parcel_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include "ipcpoke/text_output.h"

namespace ipcpoke::harness {

std::string printedParcel(const Parcel& parcel) {
  // A memory file takes output of any size without a reader on the other end.
  int fd = memfd_create("parcel-text", MFD_CLOEXEC);
  if (fd < 0) return "<memfd_create failed>";
  {
    TextOutput out(fd, false);
    parcel.print(out, 0);
    out.flush();
  }
  std::string text;
  char buffer[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

}  // namespace ipcpoke::harness
