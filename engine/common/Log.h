#ifndef Log_h
#define Log_h

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The program's single log: every progress text goes to the log file (when
// one is open) and, with echo on, to standard output, unchanged. Texts of
// several threads are written one whole text at a time.
class Log
{
public:
  static Log * GetInstance();

  void SetEchoFlag(bool echo) { m_EchoFlag = echo; }
  bool GetEchoFlag() const { return m_EchoFlag; }

  // Closes an open log file and opens (replaces) the named one; raises
  // mu::Exception when it cannot be opened.
  void SetOutputFileName(const char * name);

  // Like SetOutputFileName, but the log is written as name + ".partial"
  // until CommitOutputFile renames it to name (writing goes on in the same
  // file), so that a run that fails early leaves an earlier log of that
  // name untouched.
  void SetPendingOutputFileName(const std::string & name);
  void CommitOutputFile();

  // The name the log file has now (empty when none is open).
  std::string GetOutputFileName() const;

  // The errno of the first failed write to the log file since it was
  // opened, or 0. After a failure texts reach only the terminal.
  int GetWriteError() const { return m_WriteError.load(); }

  // Forces the log file onto the disk; the errno of a failure, or 0.
  int SyncFile();

  // Writes text to the log file only, not to the terminal.
  void WriteToFileOnly(const std::string & text);

  // Appends text to the log file with plain system calls: for a signal
  // handler, which can neither lock nor allocate.
  void WriteOnSignal(const char * text);

  // Appends text to the log file as its last text, for a program that ends
  // right after: texts that other threads write later never reach the file.
  void WriteLastText(const char * text);

  // With false, the location headers of raised exceptions go to the log
  // file only and their details are not written to standard error (a
  // program that prints its errors itself, as a sentence, sets it).
  void SetEchoExceptionDetails(bool echo) { m_EchoExceptionDetails = echo; }
  bool GetEchoExceptionDetails() const { return m_EchoExceptionDetails; }

  void WriteString(const char * text);
  void WriteString(const std::string & text) { this->WriteString(text.c_str()); }

  // Closes the log file; later texts reach only the terminal.
  void CloseFile();

  // An optional observer that receives every text after it was written (the
  // window uses it to show progress). Null removes it.
  using ListenerType = void (*)(const char * text, void * clientData);
  void SetListener(ListenerType listener, void * clientData)
  {
    m_Listener = listener;
    m_ListenerData = clientData;
  }

  // Holds back the texts of one piece of work that runs beside others, so
  // that the log reads as if the pieces had run one after the other. While a
  // Redirect is alive on a thread, the texts that thread writes go to the
  // buffer; Release writes what it holds, text by text as they came, and
  // lets later texts straight through; Discard drops what it holds and what
  // comes later, and marks the work as no longer wanted.
  class Buffer
  {
  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer & operator=(const Buffer &) = delete;

    void Release();
    void Discard();
    bool IsDiscarded() const { return m_Discarded.load(); }

  private:
    friend class Log;
    void Write(const char * text);

    std::mutex               m_Mutex;
    // Where released texts go: the buffer of the thread that made this one,
    // or the log itself.
    Buffer *                 m_Target = nullptr;
    std::vector<std::string> m_Held;
    bool                     m_Passing = false;
    std::atomic<bool>        m_Discarded{ false };
  };

  // Sends the calling thread's texts to a buffer for its lifetime.
  class Redirect
  {
  public:
    explicit Redirect(Buffer & buffer);
    ~Redirect();
    Redirect(const Redirect &) = delete;
    Redirect & operator=(const Redirect &) = delete;

  private:
    Buffer * m_Previous;
  };

  // True when the calling thread writes to a buffer that was discarded: its
  // work's results and texts will not be used, so it may stop.
  static bool IsThreadWorkDiscarded();

  // Runs the tasks side by side, each but the first on a thread of its own,
  // and writes their texts as if they had run one after the other in list
  // order: the first task's texts as they come, every later task's texts
  // once all tasks before it are done. When tasks fail, the first failing
  // one in list order wins: the texts of the tasks before it and its own are
  // written, later tasks are told to stop (IsThreadWorkDiscarded) and their
  // texts dropped, and its exception is raised once every thread has ended.
  static void RunInOrder(const std::vector<std::function<void()>> & tasks);

private:
  Log();
  ~Log();
  Log(const Log &) = delete;
  Log & operator=(const Log &) = delete;

  // Writes to the file, the terminal and the listener, one text at a time.
  void WriteThrough(const char * text);

  static Buffer *& ThreadBuffer();

  void WriteToFile(const char * text);

  bool             m_EchoFlag;
  bool             m_EchoExceptionDetails = true;
  std::atomic<int> m_FileDescriptor{ -1 };
  std::atomic<int> m_WriteError{ 0 };
  std::string      m_FileName;
  std::string      m_PendingName;
  ListenerType  m_Listener = nullptr;
  void *        m_ListenerData = nullptr;
  // Recursive, so that a listener may write to the log.
  std::recursive_mutex m_WriteMutex;
};

#endif
