"""The stand-in's state in one SQLite file, with the version chunks on disk beside it."""

import json
import os
import secrets
import sqlite3
import time

SCHEMA = """
create table if not exists config (key text primary key, value text not null);
create table if not exists accounts (
  id integer primary key autoincrement,
  userName text not null unique collate nocase,
  password text not null,
  realName text not null default '',
  mainEmail text not null,
  emails text not null default '[]',
  boxList text not null default '[]');
create table if not exists identities (
  keyId integer primary key,
  accountId integer not null,
  publicKey text not null,
  identityHash text not null);
create table if not exists boxes (
  id integer primary key autoincrement,
  objectName text not null unique,
  microTime integer not null,
  ownerAccount integer not null,
  deleted integer not null default 0);
create table if not exists members (
  boxId integer not null,
  email text not null,
  accessCode text not null,
  roleId integer not null,
  invited integer not null default 0,
  unique (boxId, email));
create table if not exists counters (
  kind text not null, nodeId integer not null, last integer not null,
  primary key (kind, nodeId));
create table if not exists records (
  seq integer primary key autoincrement,
  boxId integer not null,
  kind text not null,
  nodeId integer not null,
  id integer not null,
  body text not null,
  unique (kind, nodeId, id));
create index if not exists recordsBox on records (boxId, seq);
create table if not exists objects (
  objectName text primary key,
  boxId integer not null,
  kind text not null,
  recordSeq integer not null);
create table if not exists chunks (
  objectName text not null,
  num integer not null,
  sha1 text not null,
  size integer not null,
  primary key (objectName, num));
create table if not exists transactions (
  tid integer primary key autoincrement,
  accountId integer not null,
  containerKey text not null,
  containerHash text not null,
  recipient text not null,
  subject text not null,
  commAddress text not null,
  protocol text not null,
  clearingKeyId text not null,
  expires integer not null);
create table if not exists mails (
  id integer primary key autoincrement,
  accountId integer not null,
  sender text not null,
  recipients text not null,
  mime text not null,
  microTime integer not null);
"""

ROLE_PERMS = {1: 0xFFFF, 2: 0x13, 3: 0x1, 4: 0x3, 5: 0xFFFFFF}


def micro_now():
    return int(time.time() * 1_000_000)


def new_object_name():
    """40 lower-case hex characters, never all digits."""
    while True:
        name = secrets.token_hex(20)
        if not name.isdigit():
            return name


class Store:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.chunk_dir = os.path.join(folder, "chunks")
        os.makedirs(self.chunk_dir, exist_ok=True)
        self.db = sqlite3.connect(os.path.join(folder, "standin.sqlite"), isolation_level=None)
        self.db.row_factory = sqlite3.Row
        # Write-ahead log, synced at checkpoints only: a commit still outlives
        # the process being killed (tests kill and restart the stand-in on its
        # state), but no longer waits for the disk, which had each request
        # that writes cost about ten milliseconds.
        self.db.execute("pragma journal_mode = wal")
        self.db.execute("pragma synchronous = normal")
        # The tables in one transaction: one commit instead of one per table.
        self.db.executescript("begin;\n" + SCHEMA + "commit;\n")
        # A state file written before members carried their invitation mark.
        if "invited" not in [r["name"] for r in self.db.execute("pragma table_info(members)")]:
            self.db.execute("alter table members add column invited integer not null default 0")

    def close(self):
        self.db.close()

    # --- configuration ---------------------------------------------------
    def get_config(self, key, default=None):
        row = self.db.execute("select value from config where key = ?", (key,)).fetchone()
        return json.loads(row["value"]) if row else default

    def set_config(self, key, value):
        self.db.execute("insert or replace into config (key, value) values (?, ?)", (key, json.dumps(value)))

    # --- accounts --------------------------------------------------------
    def add_account(self, user_name, password, main_email, real_name="", emails=None):
        emails = list(emails or [main_email])
        if main_email not in emails:
            emails.insert(0, main_email)
        existing = self.account_by_name(user_name)
        if existing:
            self.db.execute("update accounts set password = ?, realName = ?, mainEmail = ?, emails = ? "
                            "where id = ?", (password, real_name, main_email, json.dumps(emails), existing["id"]))
            return existing["id"]
        cur = self.db.execute("insert into accounts (userName, password, realName, mainEmail, emails) "
                              "values (?, ?, ?, ?, ?)", (user_name, password, real_name, main_email,
                                                         json.dumps(emails)))
        return cur.lastrowid

    def account(self, account_id):
        return self.db.execute("select * from accounts where id = ?", (account_id,)).fetchone()

    def account_by_name(self, name):
        return self.db.execute("select * from accounts where userName = ?", (name,)).fetchone()

    def accounts(self):
        return self.db.execute("select * from accounts order by id").fetchall()

    def account_emails(self, account):
        return json.loads(account["emails"])

    def account_for_login(self, name):
        """The account whose user name, or one of whose addresses, equals name (letter case ignored)."""
        acc = self.account_by_name(name)
        if acc:
            return acc
        low = name.lower()
        for acc in self.accounts():
            if any(e.lower() == low for e in self.account_emails(acc)):
                return acc
        return None

    def set_box_list(self, account_id, items):
        self.db.execute("update accounts set boxList = ? where id = ?", (json.dumps(items), account_id))

    def box_list(self, account_id):
        return json.loads(self.account(account_id)["boxList"])

    def add_identity(self, key_id, account_id, public_key, identity_hash):
        self.db.execute("insert or replace into identities (keyId, accountId, publicKey, identityHash) "
                        "values (?, ?, ?, ?)", (key_id, account_id, public_key, identity_hash))

    def identity(self, key_id):
        return self.db.execute("select * from identities where keyId = ?", (key_id,)).fetchone()

    # --- boxes and members -------------------------------------------------
    def create_box(self, owner_account):
        name = new_object_name()
        cur = self.db.execute("insert into boxes (objectName, microTime, ownerAccount) values (?, ?, ?)",
                              (name, micro_now(), owner_account))
        return self.box(cur.lastrowid)

    def box(self, box_id):
        return self.db.execute("select * from boxes where id = ?", (box_id,)).fetchone()

    def delete_box(self, box_id):
        self.db.execute("update boxes set deleted = 1 where id = ?", (box_id,))

    def boxes(self):
        return self.db.execute("select * from boxes order by id").fetchall()

    def set_member(self, box_id, email, access_code, role_id, invited=False):
        """Stores a member's access code and role. invited marks an invitation
        that its member has not accepted yet (every new invitation, also one
        sent again, gets accepted anew with its own code)."""
        self.db.execute("insert into members (boxId, email, accessCode, roleId, invited) values (?, ?, ?, ?, ?) "
                        "on conflict (boxId, email) do update set accessCode = excluded.accessCode, "
                        "roleId = excluded.roleId, invited = excluded.invited",
                        (box_id, email, access_code, role_id, 1 if invited else 0))

    def take_invitation(self, box_id, email):
        """True once for an invitation not yet accepted, which it marks accepted."""
        cur = self.db.execute("update members set invited = 0 where boxId = ? and email = ? and invited = 1",
                              (box_id, email))
        return cur.rowcount == 1

    def set_member_role(self, box_id, email, role_id):
        self.db.execute("update members set roleId = ? where boxId = ? and email = ?", (role_id, box_id, email))

    def member(self, box_id, email):
        return self.db.execute("select * from members where boxId = ? and email = ?", (box_id, email)).fetchone()

    def members(self, box_id):
        return self.db.execute("select * from members where boxId = ? order by rowid", (box_id,)).fetchall()

    # --- records -----------------------------------------------------------
    def next_id(self, kind, node_id):
        row = self.db.execute("select last from counters where kind = ? and nodeId = ?", (kind, node_id)).fetchone()
        last = (row["last"] if row else 0) + 1
        self.db.execute("insert or replace into counters (kind, nodeId, last) values (?, ?, ?)",
                        (kind, node_id, last))
        return last

    def add_record(self, box_id, kind, node_id, body):
        """Stores a record; body gets "table", "nodeId", "id" (and "microTime" when missing),
        every member a JSON string. Returns (seq, body)."""
        rec_id = self.next_id(kind, node_id)
        full = {"table": kind, "nodeId": str(node_id), "id": str(rec_id)}
        if "microTime" not in body:
            full["microTime"] = str(micro_now())
        for k, v in body.items():
            full[k] = str(v)
        cur = self.db.execute("insert into records (boxId, kind, nodeId, id, body) values (?, ?, ?, ?, ?)",
                              (box_id, kind, node_id, rec_id, json.dumps(full)))
        return cur.lastrowid, full

    def record(self, box_id, kind, node_id, rec_id):
        row = self.db.execute("select * from records where boxId = ? and kind = ? and nodeId = ? and id = ?",
                              (box_id, kind, node_id, rec_id)).fetchone()
        return (row["seq"], json.loads(row["body"])) if row else (None, None)

    def member_record(self, box_id, email):
        """The newest users record of the box for that address, or None."""
        row = self.db.execute("select body from records where boxId = ? and kind = 'users' and "
                              "json_extract(body, '$.email') = ? order by seq desc limit 1",
                              (box_id, email)).fetchone()
        return json.loads(row["body"]) if row else None

    def record_by_seq(self, seq):
        row = self.db.execute("select body from records where seq = ?", (seq,)).fetchone()
        return json.loads(row["body"]) if row else None

    def pull(self, box_id, known, page_size):
        """Records of the box newer than the known-highest lists (kind -> list, element n-1 for
        node n; nodes beyond the list come whole), in creation order. Returns (records, more)."""
        clauses, params = [], []
        for kind, highest in known.items():
            parts, kparams = [], [kind]
            for i, h in enumerate(highest):
                parts.append("(nodeId = ? and id > ?)")
                kparams += [i + 1, h]
            parts.append("nodeId > ?")
            kparams.append(len(highest))
            clauses.append("(kind = ? and (" + " or ".join(parts) + "))")
            params += kparams
        if not clauses:
            return [], False
        sql = ("select body from records where boxId = ? and (" + " or ".join(clauses) +
               ") order by seq limit ?")
        rows = self.db.execute(sql, [box_id] + params + [page_size + 1]).fetchall()
        more = len(rows) > page_size
        return [json.loads(r["body"]) for r in rows[:page_size]], more

    # --- objects and chunks --------------------------------------------------
    def add_object(self, object_name, box_id, kind, seq):
        self.db.execute("insert into objects (objectName, boxId, kind, recordSeq) values (?, ?, ?, ?)",
                        (object_name, box_id, kind, seq))

    def object(self, object_name):
        return self.db.execute("select * from objects where objectName = ?", (object_name,)).fetchone()

    def chunk_path(self, object_name, num):
        return os.path.join(self.chunk_dir, object_name, str(num))

    def put_chunk(self, object_name, num, data, sha1):
        folder = os.path.join(self.chunk_dir, object_name)
        os.makedirs(folder, exist_ok=True)
        path = self.chunk_path(object_name, num)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
        self.db.execute("insert or replace into chunks (objectName, num, sha1, size) values (?, ?, ?, ?)",
                        (object_name, num, sha1, len(data)))

    def chunk(self, object_name, num):
        return self.db.execute("select * from chunks where objectName = ? and num = ?",
                               (object_name, num)).fetchone()

    def chunks(self, object_name):
        return self.db.execute("select * from chunks where objectName = ? order by num", (object_name,)).fetchall()

    def read_chunk(self, object_name, num):
        with open(self.chunk_path(object_name, num), "rb") as f:
            return f.read()

    def box_bytes(self, box_id):
        row = self.db.execute("select coalesce(sum(c.size), 0) as n from chunks c join objects o "
                              "on o.objectName = c.objectName where o.boxId = ?", (box_id,)).fetchone()
        return row["n"]

    # --- clearing and mail ---------------------------------------------------
    def add_transaction(self, account_id, key, chash, recipient, subject, comm, protocol, key_id, days):
        cur = self.db.execute(
            "insert into transactions (accountId, containerKey, containerHash, recipient, subject, "
            "commAddress, protocol, clearingKeyId, expires) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (account_id, key, chash, recipient, subject, comm, protocol, key_id, int(time.time()) + days * 86400))
        return cur.lastrowid

    def transactions_by_hash(self, chash):
        return self.db.execute("select * from transactions where containerHash = ? order by tid desc",
                               (chash,)).fetchall()

    def transactions(self):
        return self.db.execute("select * from transactions order by tid").fetchall()

    def add_mail(self, account_id, sender, recipients, mime):
        self.db.execute("insert into mails (accountId, sender, recipients, mime, microTime) values (?, ?, ?, ?, ?)",
                        (account_id, sender, json.dumps(recipients), mime, micro_now()))

    def mails(self):
        return self.db.execute("select * from mails order by id").fetchall()
