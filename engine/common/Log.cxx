/*
 * Carries each text either straight to the file, terminal and listener or into the buffer
 * installed for the writing thread. A buffer holds its texts until released, then forwards to its
 * target buffer or, without one, to the log. RunInOrder builds on this: it gives each task after
 * the first its own buffer and releases them in list order as the earlier tasks finish.
 */
#include "Log.h"

#include "muException.h"

#include <exception>
#include <iostream>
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
  // SetOutputFileName calls this with the mutex already held, which works because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  if (m_OutputStream.is_open())
  {
    m_OutputStream.close();
  }
  m_OutputStream.clear();
}

void
Log::SetOutputFileName(const char * name)
{
  std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
  this->CloseFile();
  if (name != nullptr)
  {
    m_OutputStream.open(name, std::ios::out | std::ios::trunc);
  }
  // A null name also ends here, and by now the previous file is closed, so after a failure no log
  // file is open.
  if (!m_OutputStream.is_open())
  {
    // Leave the stream closed but in a good state so that later texts still
    // reach the terminal.
    m_OutputStream.clear();
    muExceptionMacro("[Log::SetOutputFileName] Failed to open " << (name != nullptr ? name : ""));
  }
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
  // After a failed write the file is skipped until it is closed or replaced; the terminal and
  // listener still get the text.
  if (m_OutputStream.is_open() && m_OutputStream.good())
  {
    m_OutputStream << text;
    m_OutputStream.flush();
  }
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
  // The lock is kept while forwarding, so texts reach the target in the order they entered this
  // buffer.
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
  // Setting the flag and emptying the held texts under one lock makes a concurrent Write wait, so
  // its text cannot overtake older ones.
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
  // Follows the targets outwards, so work nested inside a discarded task stops as well.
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
  Buffer * const                       target = ThreadBuffer();
  for (std::size_t k = 1; k < count; ++k)
  {
    buffers[k].reset(new Buffer);
    buffers[k]->m_Target = target;
    try
    {
      // If the thread cannot start, threads[k] stays non-joinable, which is how the loop below
      // knows to run the task itself.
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
    errors[0] = std::current_exception();
  }
  // Index of the first failed task in list order; count means none has failed.
  std::size_t failed = errors[0] ? 0 : count;

  for (std::size_t k = 1; k < count; ++k)
  {
    // With four tasks where task 1 fails, failed becomes 1 and buffers 2 and 3 are discarded. Even
    // if task 3 failed earlier in time, errors[1] is the one rethrown.
    if (failed < count)
    {
      buffers[k]->Discard();
      continue;
    }
    // Every earlier task is done and succeeded: this one's texts are next.
    buffers[k]->Release();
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
  // Threads of discarded tasks are still running or unjoined here; they use the local vectors, and
  // destroying a joinable std::thread would terminate the program.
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
