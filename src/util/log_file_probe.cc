// Test program of the GUI subsystem: logs COUNT lines, each padded to about
// BYTES bytes, through the process-wide logger, then exits 0.
//   log_file_probe COUNT BYTES
#include <cstdlib>
#include <string>

#include "util/log.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int count = std::atoi(argv[1]);
  const size_t bytes = static_cast<size_t>(std::atoi(argv[2]));
  for (int i = 0; i < count; ++i) {
    std::string line = qelto::Format("[App] 日志行 %d ", i);
    if (line.size() < bytes) line.append(bytes - line.size(), 'x');
    qelto::LogLine(line);
  }
  return 0;
}
