#ifndef ChildProcess_h
#define ChildProcess_h

// Runs one of the built programs as a child process with its standard output
// and standard error captured in files, optionally stopping or killing it
// when it writes files.

#include "TestFiles.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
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
BuiltProgram(const std::string & name)
{
  return std::string(QUENRA_BINARY_DIR) + "/tools/" + name;
}

// Starts program with the arguments and the extra environment entries
// ("NAME=value"), its output going to captureStem + ".out" and ".err";
// returns the child's id (negative when fork fails).
inline pid_t
StartChild(const std::string & program, const std::vector<std::string> & arguments,
           const std::vector<std::pair<std::string, std::string>> & environment, const std::string & captureStem)
{
  const std::string outName = captureStem + ".out";
  const std::string errName = captureStem + ".err";
  const pid_t       pid = ::fork();
  if (pid != 0)
  {
    return pid;
  }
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

inline ChildResult
ResultOf(int status, const std::string & captureStem)
{
  ChildResult result;
  result.exited = WIFEXITED(status);
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = ReadWholeFile(captureStem + ".out");
  result.err = ReadWholeFile(captureStem + ".err");
  return result;
}

// Runs program to its end (see StartChild).
inline ChildResult
RunChild(const std::string & program, const std::vector<std::string> & arguments,
         const std::vector<std::pair<std::string, std::string>> & environment, const std::string & captureStem)
{
  const pid_t pid = StartChild(program, arguments, environment, captureStem);
  int         status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
  {
    return ChildResult();
  }
  return ResultOf(status, captureStem);
}

// What to do with a stopped child.
enum class ChildAction
{
  Continue,
  Kill,
  Terminate, // SIGTERM, then the child runs to its end
  Interrupt  // SIGINT, likewise
};

// Runs program (see StartChild) while watching directory, which must exist:
// whenever files in it are created, written or renamed into place and
// stopWhen accepts one of their names, the child is stopped (SIGSTOP) and
// atStop is called with the names; the child then continues, is killed
// with SIGKILL, or gets SIGTERM or SIGINT and runs on to its end, as
// atStop says.
inline ChildResult
RunChildWatching(const std::string & program, const std::vector<std::string> & arguments,
                 const std::vector<std::pair<std::string, std::string>> & environment,
                 const std::string & captureStem, const std::string & directory,
                 const std::function<bool(const std::string &)> &                  stopWhen,
                 const std::function<ChildAction(const std::vector<std::string> &)> & atStop)
{
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0)
  {
    ChildResult failed;
    failed.err = "cannot watch " + directory;
    return failed;
  }
  const pid_t pid = StartChild(program, arguments, environment, captureStem);
  int         status = 0;
  bool        ended = pid < 0;
  alignas(inotify_event) char buffer[64 * 1024];
  while (!ended)
  {
    if (::waitpid(pid, &status, WNOHANG) == pid)
    {
      ended = true;
      break;
    }
    pollfd readable = { watch, POLLIN, 0 };
    if (::poll(&readable, 1, 20) <= 0)
    {
      continue;
    }
    const ssize_t            length = ::read(watch, buffer, sizeof(buffer));
    std::vector<std::string> names;
    for (ssize_t at = 0; at < length;)
    {
      const inotify_event * event = reinterpret_cast<const inotify_event *>(buffer + at);
      if (event->len > 0 && stopWhen(event->name))
      {
        names.push_back(event->name);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (names.empty())
    {
      continue;
    }
    ::kill(pid, SIGSTOP);
    if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))
    {
      ended = true; // it ended before it could be stopped
      break;
    }
    const ChildAction action = atStop(names);
    if (action == ChildAction::Kill)
    {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ended = true;
    }
    else if (action == ChildAction::Terminate || action == ChildAction::Interrupt)
    {
      ::kill(pid, action == ChildAction::Terminate ? SIGTERM : SIGINT);
      ::kill(pid, SIGCONT);
      ::waitpid(pid, &status, 0);
      ended = true;
    }
    else
    {
      ::kill(pid, SIGCONT);
    }
  }
  ::close(watch);
  return ResultOf(status, captureStem);
}

} // namespace quenra_test

#endif
