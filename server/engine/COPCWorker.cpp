// The worker thread: takes run commands from its mailbox and runs them until told to stop.
#include "server/engine/COPCWorker.h"

#include <system_error>

#include "server/engine/COPCWorkerPool.h"

COPCWorker::~COPCWorker() {
  if (thread_.joinable()) StopAndJoin();
}

HRESULT COPCWorker::Start() {
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error&) {
    return E_FAIL;
  }
  return S_OK;
}

void COPCWorker::Post(Mail mail) {
  mailboxFree_.Wait();
  mailbox_ = std::move(mail);
  mailArrived_.Release();
}

void COPCWorker::StopAndJoin() {
  if (!thread_.joinable()) return;
  Mail stop;
  stop.command = Command::Stop;
  Post(std::move(stop));
  thread_.join();
}

void COPCWorker::ThreadMain() {
  // There is no COM apartment to join on this platform; callbacks may call any engine object.
  for (;;) {
    mailArrived_.Wait();
    Mail mail = std::move(mailbox_);
    mailbox_ = Mail{};
    mailboxFree_.Release();
    if (mail.command == Command::Stop) break;
    if (mail.command != Command::Run) continue;
    try {
      mail.callback(mail.context);
    } catch (...) {
      // A callback's failure is its own business; it must not take the worker down with it.
    }
    mail.owner.Reset();
    pool_.RunCompleted(this, mail.task);
  }
}
