// The working directory: every file the client keeps there, named once.
//
// The client's state lives here and nowhere else; each file has one owner
// module that writes it, and every other module (the loop, the status
// command, the service manager's status line) asks that owner:
//   "anio.txt", "nroaut.txt"       numbering of the client's own
//                                  authorizations (contingency)
//   "trxautoresp.txt"              the queue of those authorizations, still to
//                                  be forwarded (workdir/queue.h)
//   "trxautoresp.tmp"              a queue rewrite an older client left behind
//                                  (workdir/queue.h)
//   "trxautorespvalid.txt"         the gateway's answers to forwarded records
//                                  (workdir/queue.h)
//   "trxautorespinvalid.txt"       queue lines that can never be sent, kept
//                                  for a person (workdir/queue.h)
//   "trxautoresprechazos.txt"      the gateway's refusals of queued records
//                                  (workdir/queue.h)
//   "quelmarin.enproceso"          the journal of the requests taken, until
//                                  each is delivered (recovery)
//   "quelmarin.enproceso.roto"     a journal found damaged, kept whole for a
//                                  person (".1", ".2", ... beside it) (recovery)
//   "quelmarin.interrumpidas"      requests cut short without an answer
//                                  (recovery)
//   "quelmarin.respondidas"        answered request files that could not be
//                                  deleted (intake)
//   "quelmarin-pendientes"         responses the output directory could not
//                                  take yet (driver's response outlet)
//   "quelmarin.lock", "quelmarin.lease"
//                                  one client per directory, on this machine
//                                  and across machines (driver)
//   "quelmarin.contadores"         what the client counted, for the
//                                  monitoring (workdir/counters.h)
//   "quelmarin.maquina"            this machine's id, made once where the
//                                  system has none (driver/lease.h)
//   "quelmarin.guardia"            why the client takes no requests: its
//                                  directory lost to another client (driver)
//   "quelmarin.singateway"         the start of an outage of the gateway, while
//                                  it lasts (driver's gateway_outage.h)
#pragma once

inline constexpr const char* kYearFileName = "anio.txt";
inline constexpr const char* kNumberFileName = "nroaut.txt";
inline constexpr const char* kQueueFileName = "trxautoresp.txt";
inline constexpr const char* kLeftoverQueueFileName = "trxautoresp.tmp";
inline constexpr const char* kAcceptedFileName = "trxautorespvalid.txt";
inline constexpr const char* kSetAsideFileName = "trxautorespinvalid.txt";
inline constexpr const char* kRefusalsFileName = "trxautoresprechazos.txt";
inline constexpr const char* kJournalFileName = "quelmarin.enproceso";
inline constexpr const char* kDamagedJournalName = "quelmarin.enproceso.roto";
inline constexpr const char* kInterruptedListName = "quelmarin.interrumpidas";
inline constexpr const char* kAnsweredListName = "quelmarin.respondidas";
inline constexpr const char* kPendingResponsesDirectoryName = "quelmarin-pendientes";
inline constexpr const char* kInstanceLockName = "quelmarin.lock";
inline constexpr const char* kInstanceLeaseName = "quelmarin.lease";
inline constexpr const char* kCountersFileName = "quelmarin.contadores";
inline constexpr const char* kMachineIdFileName = "quelmarin.maquina";
inline constexpr const char* kGuardNoteName = "quelmarin.guardia";
inline constexpr const char* kGatewayOutageFileName = "quelmarin.singateway";
