// The commit-session hand-over: on the first run of a commit, before its node
// request, the shim passes the session to the configuration daemon.
#pragma once

// Sends the init request over `socket` (a connected ZeroMQ REQ socket) and,
// when the daemon answers it within 10 ms, the active and the working
// configuration as treeq prints them, the session, the user and the two
// configuration directories, each after the reply to the one before. Returns
// 0 when the hand-over went through, -1 when the init request was not
// answered in time; nothing is sent after it then.
int init_session(void* socket);
