#ifndef AffineIterationUpdate_h
#define AffineIterationUpdate_h

#include "itkCommand.h"

// Logs one iteration of the simplex, Powell or simulated annealing optimiser
// that sent an iteration event: its iteration number and value, then its
// current position. Other events and other senders are ignored. On a thread
// whose log texts are being discarded (Log::IsThreadWorkDiscarded) an
// iteration event raises std::runtime_error instead, which stops the
// optimiser.
class AffineIterationUpdate : public itk::Command
{
public:
  using Self = AffineIterationUpdate;
  using Superclass = itk::Command;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);
  itkTypeMacro(AffineIterationUpdate, Command);

  void
  Execute(itk::Object * caller, const itk::EventObject & event) override;
  void
  Execute(const itk::Object * caller, const itk::EventObject & event) override;

protected:
  AffineIterationUpdate() = default;
  ~AffineIterationUpdate() override = default;
};

#endif
