#pragma once

// Where the automation runs a workflow, and beside which others it may not run.
//
// A workflow's lane is the set of mail servers its runs talk to: the accounts it mails or
// reads through and those of its report mails. Runs of one lane go one after another on the
// lane's own thread; lanes run side by side. A server that holds a run (silence, a trickle, an
// endless answer) therefore holds only the workflows that use it, and no server gets more
// connections at once from the automation than there are lanes that use it.
//
// Workflows that work on the same watched folder or the same IMAP folder never run at the
// same time, whatever their lanes: each would find the other's files or messages half done.
// The one that waits for such a folder waits in its lane; the others of its lane go on.

#include "envelorix/core/models.h"

#include <QString>
#include <optional>
#include <vector>

namespace envelorix {

class Storage;

// A folder a run works on: a watched folder (its resolved path) or an IMAP folder (its
// server, user and name).
struct WorkedFolder {
    QString key;
    bool local = false;      // a watched folder
    bool recursive = false;  // a watched folder scanned with its subfolders

    bool overlaps(const WorkedFolder &other) const;
};

bool folders_overlap(const std::vector<WorkedFolder> &first, const std::vector<WorkedFolder> &second);

struct WorkflowPlacement {
    QString lane;  // its servers, sorted; empty for a workflow that names none
    std::vector<WorkedFolder> folders;
};

// Reads the accounts once, then places any number of workflows. A store that cannot be read
// raises its error: a workflow placed without its accounts would leave IMAP folders out of its
// claim and could run beside another on them.
class WorkflowPlacer {
public:
    explicit WorkflowPlacer(Storage &storage);
    WorkflowPlacement place(const Workflow &workflow) const;

private:
    QString _smtp_server(const std::optional<qint64> &id) const;
    QString _report_server(const Json &actions, const char *key) const;

    std::vector<SMTPAccount> _smtp;
    std::vector<IMAPAccount> _imap;
    std::optional<SMTPAccount> _default_smtp;
};

}  // namespace envelorix
