-- Local database of the box client.
-- Statements are separated by semicolons, so comments must not hold one.

-- One row per box the user is a member of.
create table boxes (
  id integer primary key not null,
  microTime integer null,
  providerUrl text not null,
  serverId integer default 0,
  uid text default '',
  name text unique not null,
  description text default '',
  objectName text default '',
  boxKey text not null,
  email text not null,
  accessCode text not null,
  state integer default 0,
  invTemplate text Not null Default ''
);

-- Static roles keep ids 1 to 99, custom roles start at 101.
create table roles (
  id integer primary key autoincrement,
  microTime integer null,
  boxLangId integer not null,
  nodeId integer null,
  serverId integer null,
  perms integer not null,
  name text null
);

-- Inserting and deleting role 100 moves the autoincrement counter past the
-- static roles
insert into roles (id, boxLangId, perms) values (100, 0, 0);
delete from roles where id = 100;

-- The members of each box, the user included.
create table users (
  id integer primary key not null,
  microTime integer null,
  boxId integer not null,
  nodeId integer default 0,
  serverId integer default 0,
  roleId integer not null,
  email text not null,
  name text default '',
  notes text default '',
  state integer default 0,
  constraint `uniqueBoxEmail` unique(boxId,email) on conflict fail
);

-- One row per file or folder of a box, by path below the box's folder.
create table files (
  id integer primary key not null,
  microTime integer null,
  boxId integer not null,
  nodeId integer default 0,
  serverId integer default 0,
  name text not null,
  perms integer not null,
  objectName text default '',
  state integer default 0,
  lastActivity integer null,
  folderActivity integer null
);
create index `nameBoxId` on files (name, boxId);
create index `iobjectName` on files (objectName);
create index `iServerId` on files (serverId);

-- One row per version of a file.
create table versions (
  id integer primary key not null,
  microTime integer null,
  fileId integer not null,
  nodeId integer default 0,
  serverId integer default 0,
  size integer not null,
  modDate integer not null,
  chkSum text not null,
  userId integer not null,
  parent text default '',
  objectName text default '',
  cipher text default '',
  state integer default 0
);
create unique index `uniqueObjectNameFileId` on versions (objectName, fileId);
create index `iFileId` on versions (fileId);

-- What members did, posted to and pulled from the provider.
create table events (
  id integer primary key not null,
  microTime integer null,
  boxId integer not null,
  nodeId integer default 0,
  serverId integer default 0,
  type integer not null,
  userId integer not null,
  subjectId integer not null,
  detail1 text default '',
  detail2 text default '',
  state integer default 0
);

-- The path the record of a pulled row named, at that record's own place in
-- the provider's order (the row's microTime, nodeId, serverId): where the
-- box names the row now is walked forward from there. It goes with its row.
create table recordPaths (
  fileId integer primary key not null,
  name text not null
);
create trigger `recordPathGoes` after delete on files begin delete from recordPaths where fileId = old.id; end;

-- General values kept with the database.
create table settings (
  section text Not null,
  key text Not null,
  value text Default '',
  constraint `uniqueSectionKey` unique(section, key) on conflict fail
);

-- Must match the version that the last schema update step reaches.
insert into settings (section, key, value) values ('db', 'version', '14');
