#include "recovery/startup_report.h"

#include <gtest/gtest.h>

#include <string>

#include "file/file.h"
#include "file/unique_files.h"
#include "log/log.h"
#include "recovery/in_flight.h"
#include "recovery/interrupted.h"
#include "scratch_dir.h"
#include "workdir/workdir.h"

namespace {

// The two directories the report reads and writes, as the client's settings
// give them.
struct Directories {
    std::string WorkingDirectory = ".";
    std::string RootPathBackup;
    const std::string& BackupDirectory() const {
        return RootPathBackup.empty() ? WorkingDirectory : RootPathBackup;
    }
};

TEST(InterruptedRequest, ReportedOnceThenForgotten) {
    ScratchDir dir;
    Directories settings;
    settings.WorkingDirectory = dir.path();
    WriteTextFile(dir / kInProgressMarkerName, "r.xml\n/backup/r.xml.3\n");
    LOG_Open(1, 1, (dir / "log,0,80").c_str());
    Quelmarin_ReportInterruptedRequest(settings.WorkingDirectory, settings.BackupDirectory());
    Quelmarin_ReportInterruptedRequest(settings.WorkingDirectory, settings.BackupDirectory());
    LOG_Close();
    const std::string line =
        "\tWARNING\tQuelmarin_Main la receta [r.xml] quedo interrumpida sin respuesta; copia de "
        "respaldo [/backup/r.xml.3]\n";
    std::string log = ReadTextFile(dir / "log");
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_FALSE(std::filesystem::exists(dir / kInProgressMarkerName));
    // Kept for a person to see until a request of that name is answered.
    EXPECT_EQ(ReadTextFile(dir / kInterruptedListName), "r.xml\t/backup/r.xml.3\n");
}

// The record holds the request's content: the operator finds it whole in the
// backup copy, rewritten from the record when the copy never reached the
// disk, or in a file written from the record when there was no copy.
TEST(InterruptedRequest, ContentIsKeptFromTheRecord) {
    const std::string content = "<MensajeADESFA><x>1</x></MensajeADESFA>\n";
    struct Case {
        const char* what;
        const char* backupOnDisk;  // nullptr: no such file
        bool recordNamesTheCopy;
        const char* expectedCopy;  // in the backup directory
    };
    const Case cases[] = {
        {"copy whole", "same", true, "r.xml"},
        {"copy empty after a power cut", "", true, "r.xml"},
        {"copy missing", nullptr, true, "r.xml"},
        {"no copy was made", nullptr, false, "r.xml.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::filesystem::create_directory(dir / "backup");
        Directories settings;
        settings.WorkingDirectory = dir.path();
        settings.RootPathBackup = dir / "backup";
        const std::string copy = dir / "backup/r.xml";
        if (!c.recordNamesTheCopy) {
            // An earlier request of the same name keeps its copy.
            WriteTextFile(copy, "another request of that name");
        }
        if (c.backupOnDisk != nullptr) {
            WriteTextFile(copy, std::string(c.backupOnDisk) == "same" ? content : c.backupOnDisk);
        }
        WriteTextFile(dir / kInProgressMarkerName,
                      Quelmarin_InFlightRecord("r.xml", c.recordNamesTheCopy ? copy : "", content));
        LOG_Open(1, 1, (dir / "log,0,80").c_str());
        Quelmarin_ReportInterruptedRequest(settings.WorkingDirectory, settings.BackupDirectory());
        LOG_Close();
        // A copy the record names keeps its path; a new one is named the platform's way.
        const std::string kept =
            c.recordNamesTheCopy ? copy : FILE_JoinPath({settings.RootPathBackup, c.expectedCopy});
        EXPECT_EQ(ReadTextFile(kept), content);
        const std::string line =
            "\tWARNING\tQuelmarin_Main la receta [r.xml] quedo interrumpida sin respuesta; copia "
            "de respaldo [" +
            kept + "]\n";
        const std::string log = ReadTextFile(dir / "log");
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(dir / kInProgressMarkerName));
        if (!c.recordNamesTheCopy) {
            EXPECT_EQ(ReadTextFile(copy), "another request of that name");
        }
    }
}

// Between requests the record is empty, and a record cut short by a crash
// belongs to a request whose file was not deleted: nothing to report.
TEST(InterruptedRequest, NothingToReportFromAnEmptyOrCutRecord) {
    const std::string record = Quelmarin_InFlightRecord("r.xml", "/b/r.xml", "<MensajeADESFA/>");
    for (const std::string& bytes : {std::string(), record.substr(0, record.size() - 3)}) {
        ScratchDir dir;
        Directories settings;
        settings.WorkingDirectory = dir.path();
        WriteTextFile(dir / kInProgressMarkerName, bytes);
        LOG_Open(1, 1, (dir / "log,0,80").c_str());
        Quelmarin_ReportInterruptedRequest(settings.WorkingDirectory, settings.BackupDirectory());
        LOG_Close();
        EXPECT_EQ(ReadTextFile(dir / "log"), "");
        EXPECT_FALSE(std::filesystem::exists(dir / kInProgressMarkerName));
    }
}

}  // namespace
