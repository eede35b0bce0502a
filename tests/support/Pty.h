#pragma once
// A pseudo-terminal pair standing in for a serial device: the program under
// test opens SlavePath() as its port, the test reads and writes the master.
#include <chrono>
#include <string>

namespace zelvio::test {

class TPty {
 public:
  TPty();  // throws when no pseudo-terminal can be made
  ~TPty();
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  const std::string& SlavePath() const { return Slave; }
  int Master() const { return MasterFd; }

  // Reads from the master until Count bytes came or Timeout passed.
  std::string ReadMaster(size_t Count,
                         std::chrono::milliseconds Timeout = std::chrono::seconds(10));
  void WriteMaster(const std::string& Bytes);

 private:
  int MasterFd = -1;
  int SlaveHold = -1;  // keeps the line open so that the master never sees a hang-up
  std::string Slave;
};

}  // namespace zelvio::test
