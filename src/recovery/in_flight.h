// The in-flight record: while a request is between the deletion of its file
// and the end of its exchange, the working directory's "quelmarin.enproceso"
// holds one record naming it, with the path of its backup copy and the whole
// content of the request file, so that a request cut short by a crash or a
// power cut can be brought back from there even when its backup copy never
// reached the disk. The file is kept open for the run: one append and one
// data sync per request, emptied when the request ends.
//
// Record: "QMENPROCESO 1 <name bytes> <backup path bytes> <content bytes>
// <checksum>\n", the name, the backup path and the content as they are, and a
// closing "\n". The checksum (FNV-1a, 64 bits, 16 hex digits) covers the
// three; a record cut short or damaged is no record. A file written by
// earlier versions holds the name and the backup path, one per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "file/journal.h"

struct InFlightRequest {
    std::string name;
    std::string backupPath;
    std::string content;
    bool hasContent = false;  // false for a record of the earlier kind
};

std::string Quelmarin_InFlightRecord(std::string_view name, std::string_view backupPath,
                                     std::string_view content);

// The request recorded in the file's bytes; nothing for an empty file or a
// record cut short.
std::optional<InFlightRequest> Quelmarin_ParseInFlight(std::string_view bytes);

class InFlightJournal {
  public:
    // Records the request durably before its file is deleted. The journal is
    // opened at the first request. false with errno set when it could not be
    // written (the caller must then make the backup copy durable itself).
    bool Begin(const std::string& workingDirectory, std::string_view name,
               std::string_view backupPath, std::string_view content);
    // The request has ended: the record is dropped.
    void End();
    // The request ended without its response: the record stays for the next
    // start to report, until the next request's record replaces it.
    void Keep() { recordLeft_ = file_.IsOpen(); }

  private:
    JournalFile file_;
    bool recordLeft_ = false;
};
