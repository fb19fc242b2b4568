// A program with a deliberate fault for the sanitizers, run in a child process whose exit status
// the parent ignores: sanitizer_probe clean|race|overflow|undefined.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int shared = 0;

// Two threads write the same int without a lock.
int Race() {
  std::thread other([] { shared = 1; });
  shared = 2;
  other.join();
  return shared;
}

int Overflow() {
  volatile int length = 4;
  char* block = new char[length];
  int past = block[length];  // one past the end of the block
  delete[] block;
  return past;
}

int Undefined() {
  volatile int big = INT_MAX;
  return big + 1;  // signed overflow
}

int Fault(const char* kind) {
  if (std::strcmp(kind, "race") == 0) return Race();
  if (std::strcmp(kind, "overflow") == 0) return Overflow();
  if (std::strcmp(kind, "undefined") == 0) return Undefined();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {  // the child; printing the result keeps the faulty access in the program
    std::printf("%d\n", Fault(argv[2]));
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: sanitizer_probe clean|race|overflow|undefined\n");
    return 2;
  }
  pid_t child = fork();
  if (child == 0) {
    execl(argv[0], argv[0], "child", argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return 0;  // whatever became of the child, as a test that never sees its server's exit
}
