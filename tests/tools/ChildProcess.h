#ifndef ChildProcess_h
#define ChildProcess_h

// Runs one of the built programs as a child process with its standard output
// and standard error captured in files, optionally killing it after a delay.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quenra_test
{

struct ChildResult
{
  bool        exited = false; // ended by exit, not by a signal
  int         exitCode = -1;
  int         signal = 0; // signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

inline std::string
ReadWholeFile(const std::string & name)
{
  std::ifstream     in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string
BuiltProgram(const std::string & name)
{
  return std::string(QUENRA_BINARY_DIR) + "/tools/" + name;
}

// Runs program with the arguments and the extra environment entries
// ("NAME=value"); with killAfterMs > 0 the child gets SIGKILL after that
// many milliseconds unless it has ended before. captureStem names the two
// capture files (stem + ".out", stem + ".err").
inline ChildResult
RunChild(const std::string & program, const std::vector<std::string> & arguments,
         const std::vector<std::pair<std::string, std::string>> & environment, const std::string & captureStem,
         int killAfterMs = 0)
{
  const std::string outName = captureStem + ".out";
  const std::string errName = captureStem + ".err";
  ChildResult       result;
  const pid_t       pid = ::fork();
  if (pid < 0)
  {
    result.err = "fork failed";
    return result;
  }
  if (pid == 0)
  {
    const int out = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
    {
      ::_exit(127);
    }
    for (const auto & entry : environment)
    {
      ::setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string & argument : arguments)
    {
      argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }

  int status = 0;
  if (killAfterMs > 0)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(killAfterMs);
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
      if (std::chrono::steady_clock::now() >= deadline)
      {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  else
  {
    ::waitpid(pid, &status, 0);
  }
  result.exited = WIFEXITED(status);
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = ReadWholeFile(outName);
  result.err = ReadWholeFile(errName);
  return result;
}

} // namespace quenra_test

#endif
