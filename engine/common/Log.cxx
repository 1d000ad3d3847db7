/*
 * Passes each text to the log file, standard output and a listener, one whole text at a time under
 * a recursive lock. A text takes this path at once unless its thread is redirected, in which case
 * a buffer holds it until released. RunInOrder builds on this: it gives each task after the first
 * its own buffer and releases the buffers in list order. A failed file write stops further file
 * output until the file is closed or replaced, while the terminal and listener go on.
 */
#include "Log.h"

#include "muException.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <memory>
#include <system_error>
#include <thread>

Log::Log()
  : m_EchoFlag(true)
{}

Log::~Log()
{
  this->CloseFile();
}

Log *
Log::GetInstance()
{
  static Log instance;
  return &instance;
}

void
Log::CloseFile()
{
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  // The field is set to -1 before the close, so a later load cannot pick up a closed descriptor.
  // WriteOnSignal loads it without the lock.
  const int fd = m_FileDescriptor.exchange(-1);
  if (fd >= 0)
  {
    ::close(fd);
  }
  m_WriteError = 0;
  m_FileName.clear();
  m_PendingName.clear();
}

void
Log::SetOutputFileName(const char * name)
{
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  this->CloseFile();
  const int fd = name != nullptr ? ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (fd < 0)
  {
    // Later texts still reach the terminal.
    muExceptionMacro("[Log::SetOutputFileName] Failed to open " << (name != nullptr ? name : ""));
  }
  m_FileName = name;
  m_FileDescriptor = fd;
}

void
Log::SetPendingOutputFileName(const std::string & name)
{
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  // This call goes through CloseFile, which clears m_PendingName, so the pending name has to be
  // stored after it.
  this->SetOutputFileName((name + ".partial").c_str());
  m_PendingName = name;
}

void
Log::CommitOutputFile()
{
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  if (m_PendingName.empty() || m_FileDescriptor.load() < 0)
  {
    return;
  }
  // The open descriptor follows the file through the rename, so writing continues without
  // reopening.
  if (std::rename(m_FileName.c_str(), m_PendingName.c_str()) != 0)
  {
    // Saved first, because building the message may change errno.
    const int code = errno;
    muExceptionMacro("Cannot write " << m_PendingName << ": " << std::strerror(code));
  }
  m_FileName = m_PendingName;
  m_PendingName.clear();
}

std::string
Log::GetOutputFileName() const
{
  std::lock_guard<std::recursive_mutex> lock(const_cast<Log *>(this)->m_WriteMutex);
  return m_FileName;
}

int
Log::SyncFile()
{
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  const int fd = m_FileDescriptor.load();
  // EINVAL and EROFS mean that the target cannot be synced, as with a pipe, and do not count as
  // failed writes.
  if (fd >= 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
  {
    if (m_WriteError == 0)
    {
      m_WriteError = errno;
    }
  }
  return m_WriteError;
}

void
Log::WriteToFile(const char * text)
{
  const int fd = m_FileDescriptor.load();
  if (fd < 0 || m_WriteError != 0)
  {
    return;
  }
  size_t left = std::strlen(text);
  while (left > 0)
  {
    const ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      // A return of 0 sets no errno, so ENOSPC is recorded to keep the error nonzero.
      m_WriteError = n < 0 ? errno : ENOSPC;
      return;
    }
    // A write may take only part of the text: if 6 of 10 bytes go out, the next round starts at
    // byte 6 with 4 left.
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void
Log::WriteToFileOnly(const std::string & text)
{
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  this->WriteToFile(text.c_str());
}

void
Log::WriteOnSignal(const char * text)
{
  const int fd = m_FileDescriptor.load();
  if (fd < 0 || m_WriteError.load() != 0)
  {
    return;
  }
  size_t left = 0;
  while (text[left] != '\0')
  {
    ++left;
  }
  while (left > 0)
  {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0)
    {
      return;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void
Log::WriteLastText(const char * text)
{
  // Held until the program ends, so that no later text follows this one;
  // a writer that does not let go in time is not waited for.
  for (int attempt = 0; attempt < 1000 && !m_WriteMutex.try_lock(); ++attempt)
  {
    // 1000 tries 2 ms apart give a writer at least two seconds before the text is written without
    // the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  this->WriteOnSignal(text);
}

void
Log::WriteString(const char * text)
{
  if (text == nullptr)
  {
    std::cout << "[Log::WriteString] NULL argument" << std::endl;
    return;
  }
  if (Buffer * buffer = ThreadBuffer())
  {
    buffer->Write(text);
    return;
  }
  this->WriteThrough(text);
}

void
Log::WriteThrough(const char * text)
{
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  this->WriteToFile(text);
  if (m_EchoFlag)
  {
    std::cout << text;
    std::cout.flush();
  }
  if (m_Listener != nullptr)
  {
    m_Listener(text, m_ListenerData);
  }
}

Log::Buffer *&
Log::ThreadBuffer()
{
  thread_local Buffer * buffer = nullptr;
  return buffer;
}

void
Log::Buffer::Write(const char * text)
{
  // Held while the text is passed on too, so texts from this buffer cannot overtake one another.
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_Discarded)
  {
    return;
  }
  if (!m_Passing)
  {
    m_Held.emplace_back(text);
    return;
  }
  if (m_Target != nullptr)
  {
    m_Target->Write(text);
  }
  else
  {
    Log::GetInstance()->WriteThrough(text);
  }
}

void
Log::Buffer::Release()
{
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_Discarded || m_Passing)
  {
    return;
  }
  // A Write that arrives during the loop waits for the mutex, then passes straight through behind
  // the held texts.
  m_Passing = true;
  for (const std::string & text : m_Held)
  {
    if (m_Target != nullptr)
    {
      m_Target->Write(text.c_str());
    }
    else
    {
      Log::GetInstance()->WriteThrough(text.c_str());
    }
  }
  m_Held.clear();
}

void
Log::Buffer::Discard()
{
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Discarded = true;
  m_Held.clear();
}

Log::Redirect::Redirect(Buffer & buffer)
  : m_Previous(ThreadBuffer())
{
  ThreadBuffer() = &buffer;
}

Log::Redirect::~Redirect()
{
  ThreadBuffer() = m_Previous;
}

bool
Log::IsThreadWorkDiscarded()
{
  // Follows the targets outward, so a nested task also stops when the work around it is discarded.
  for (const Buffer * buffer = ThreadBuffer(); buffer != nullptr; buffer = buffer->m_Target)
  {
    if (buffer->IsDiscarded())
    {
      return true;
    }
  }
  return false;
}

void
Log::RunInOrder(const std::vector<std::function<void()>> & tasks)
{
  const std::size_t count = tasks.size();
  if (count == 0)
  {
    return;
  }
  if (count == 1)
  {
    tasks[0]();
    return;
  }

  std::vector<std::exception_ptr>      errors(count);
  std::vector<std::unique_ptr<Buffer>> buffers(count);
  std::vector<std::thread>             threads(count);
  // Read here because ThreadBuffer is per thread and would be null on a new one.
  Buffer * const                       target = ThreadBuffer();
  for (std::size_t k = 1; k < count; ++k)
  {
    buffers[k].reset(new Buffer);
    buffers[k]->m_Target = target;
    try
    {
      threads[k] = std::thread([&tasks, &errors, &buffers, k] {
        Redirect redirect(*buffers[k]);
        try
        {
          tasks[k]();
        }
        catch (...)
        {
          errors[k] = std::current_exception();
        }
      });
    }
    catch (const std::system_error &)
    {
      // No thread to spare: this task runs on the calling thread in its turn.
    }
  }

  // The first task writes as it goes: nothing comes before it.
  try
  {
    tasks[0]();
  }
  catch (...)
  {
    // Kept for later: leaving now would destroy joinable threads, which ends the program.
    errors[0] = std::current_exception();
  }
  // The value count stands for no failure.
  std::size_t failed = errors[0] ? 0 : count;

  for (std::size_t k = 1; k < count; ++k)
  {
    // With four tasks and a failure in task 1, tasks 2 and 3 are discarded; one that got no thread
    // never runs.
    if (failed < count)
    {
      buffers[k]->Discard();
      continue;
    }
    // Every earlier task is done and succeeded: this one's texts are next.
    buffers[k]->Release();
    // Released before the join, so the task's remaining texts appear while it is still running.
    if (threads[k].joinable())
    {
      threads[k].join();
    }
    else
    {
      Redirect redirect(*buffers[k]);
      try
      {
        tasks[k]();
      }
      catch (...)
      {
        errors[k] = std::current_exception();
      }
    }
    if (errors[k])
    {
      failed = k;
    }
  }
  // Discarded tasks may still be using tasks, errors and buffers by reference, so they must end
  // before this function returns.
  for (std::thread & thread : threads)
  {
    if (thread.joinable())
    {
      thread.join();
    }
  }
  if (failed < count)
  {
    std::rethrow_exception(errors[failed]);
  }
}
