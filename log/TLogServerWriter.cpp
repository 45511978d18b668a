#include "TLogServer.h"

// The LogWriter thread is not there yet: the server writes on the caller's thread,
// so pausing has nothing to wait for and "enable-thread" leaves operation unthreaded.

void TLogServer::StartWriter() { m_writer_running = false; }

void TLogServer::StopWriter() { m_writer_running = false; }

void TLogServer::PauseWriter() {}

void TLogServer::ResumeWriter() {}
