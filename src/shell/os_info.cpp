/*
 * Takes arch and version from uname; the zeroed struct leaves both empty if that call fails.
 */
#include "shell/os_info.h"

#include <sys/utsname.h>

namespace velk::shell {

Json os_values() {
  utsname names{};
  uname(&names);
  return Json{
      {"platform", "linux"},      {"family", "unix"}, {"type", "linux"},    {"arch", names.machine},
      {"version", names.release}, {"eol", "\n"},      {"exeExtension", ""},
  };
}

}  // namespace velk::shell
