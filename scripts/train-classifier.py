#!/usr/bin/python3
"""Trains the token model of the source-language classifier (src/language/classifier.cpp).

The corpus is made of real files that Debian 12 and npm packages ship, plus unified diffs made
here with `diff -u` between such files and edited copies of them. The script fetches the packages
named in SOURCES with the ordinary clients (`apt-get download`, `npm pack` of pinned versions) into
a cache folder and unpacks them there (nothing is installed on the machine, no maintainer script
runs), picks the files each source names, and groups them into projects (a package, or one top
folder of a large package's tree). About a fifth of each language's files, whole projects chosen
by hash, are held out, so that near-identical files never sit on both sides of the split.
Besides the synthetic diffs, real patches come from packages of which the archive offers two
releases (a point release and its security update): `diff -u` of each file that changed; and from
the patches that Debian's source packages carry (fetched with `apt-get source --download-only`
through a source index kept in the cache, so the machine's package lists stay as they are).

Training reads whole files and windows of 5 to 60 lines cut from them, since pastes are short.
The features are tokens, tokens at a line start, pairs of neighbouring tokens on a line, and per
line its shape (its first tokens generalised, so `key = value`, `key: value`, `[section]`, `+x`,
`## x` each have one) and its last token, a mark for `key = value` lines whose value TOML would
reject (INI's bare words), and a mark per token inside a Markdown code fence (a text that opens
inside one, as a window cut from a README often does, is read as fenced code up to the fence that
closes it). Windows of a
Markdown file that lie wholly inside a code fence are neither trained on nor scored: they hold the
fence's language and not one line of Markdown. Naive Bayes counts give the starting weights;
an averaged perceptron then tunes the weights, a bias per language and a bias per pair of
languages (a prior per candidate set), on the training windows whose hint-rule candidates (the
table in src/language/guess.cpp) number two or more, which is the choice the guesser asks of the
model. Where TOML and INI are both candidates and the model picks one of them, a logistic
decision over the lines' structure alone (string, array, boolean and number values against bare
words, `;` comments, `key: value`...) chooses between the two; it is trained here as well. The
held-out report at the end ranks held-out windows and files the same way.

The held-out projects are for the final figures only. Settings are tuned with --validate, which
holds out a further fifth of the training projects (chosen by another hash), trains on the rest
and reports on those, without reading the held-out projects.

Usage:
    /usr/bin/python3 scripts/train-classifier.py [--cache DIR] [--out FILE] [--no-fetch]
    /usr/bin/python3 scripts/train-classifier.py --list-heldout FILE [--cache DIR] [--no-fetch]
    /usr/bin/python3 scripts/train-classifier.py --validate [--cache DIR] [--no-fetch]

With --list-heldout nothing is trained: the held-out files, exactly as the training reads them
(unpacked, cut at MAX_BYTES_PER_FILE), are copied into the folder heldout-files beside FILE, and
FILE gets one line per file, "copy<TAB>language<TAB>project<TAB>origin", the copy's path relative
to FILE's folder and the origin "package:path" in the corpus. tools/guess_accuracy.cpp reads it.

Needs: Python 3 with NumPy (training only), apt-get with current package lists (run
`apt-get update` once), dpkg-deb, diff, and npm for the TypeScript sources. SOURCES names every
package and the paths taken from each; nothing else is fetched. The output is deterministic for a
given set of package versions.

The features here and those of src/language/classifier.cpp must agree byte for byte: the model
stores hashes of features. The generated file carries a probe text and the digest of its feature
stream, and a unit test checks that the C++ side reproduces it. Its header names the command that
made it and every package of the corpus at the version fetched (Debian's read from the .deb's
name, npm's from its pin), the release pairs diffed and the source packages whose patches were read.
"""

import argparse
import collections
import gzip
import hashlib
import io
import math
import os
import random
import re
import shlex
import subprocess
import sys
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def registry():
    """The language registry's entries as (key, name, classified), read from
    src/language/registry.cpp, the one table of languages, which the build compiles in."""
    path = os.path.join(ROOT, "src", "language", "registry.cpp")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    entries = []
    for body in re.findall(r"\{(\.key = [^{}]*)\}", text):
        fields = dict(re.findall(r'\.(\w+) = "([^"]*)"', body))
        classified = re.search(r"\.classified = (\w+)", body)
        entries.append((fields["key"], fields["name"], classified.group(1) if classified else "kNo"))
    assert len(entries) >= 20, "language table not found in registry.cpp"
    return entries


REGISTRY = registry()
# The registry name of each key: the hint table names languages by key, the model by name.
NAME_OF_KEY = {key: name for key, name, _ in REGISTRY}
# The model's languages, as the classifier names them: the registry's ranked languages, in byte
# order (the order of the model's tables).
LANGUAGES = sorted(name for _, name, classified in REGISTRY if classified == "kRanked")

RUST_CRATES = [
    "serde", "serde-json", "regex", "regex-syntax", "clap", "tokio", "anyhow", "thiserror", "log",
    "rand", "rand-core", "syn", "quote", "proc-macro2", "itertools", "hashbrown", "bytes",
    "futures-util", "futures-core", "hyper", "toml", "chrono", "memchr", "once-cell", "libc",
    "bitflags", "cfg-if", "smallvec", "indexmap", "lazy-static", "num-traits", "base64", "url",
    "serde-derive", "tempfile", "walkdir", "glob", "rayon", "crossbeam-channel", "parking-lot",
    "env-logger", "time", "uuid", "semver", "tokio-macros", "nom", "serde-yaml", "toml-edit",
    "reqwest", "tracing", "tracing-subscriber", "tower", "mio", "nix", "clap-derive",
    "csv", "flate2", "sha2", "digest", "pest", "unicode-width", "textwrap", "ansi-term",
]
RUST_PACKAGES = ["librust-%s-dev" % c for c in RUST_CRATES]

PHP_PACKAGES = [
    "roundcube-core", "php-symfony-console", "php-symfony-http-foundation", "php-twig",
    "php-monolog", "php-guzzlehttp-psr7", "php-league-commonmark", "php-phpseclib3",
    "php-composer-semver",
]


# (language, package, regular expression over the path inside the package, filter[, most files]).
# A package is "npm:NAME@VERSION" for npm, else a Debian package. Paths of members of archives
# (the JDK's src.zip) read "ARCHIVE!MEMBER". Compressed documentation (.gz) is read unpacked.
# Filters: "shebang-sh" keeps files whose first line starts a POSIX-family shell.
SOURCES = [
    ("C", "libc6-dev", r"usr/include/.*\.h$", None),
    ("C", "linux-libc-dev", r"usr/include/linux/.*\.h$", None),
    ("C", "zlib1g-dev", r"\.h$", None),
    ("C", "libsqlite3-dev", r"\.h$", None),
    ("C", "libssl-dev", r"usr/include/openssl/.*\.h$", None),
    ("C", "nettle-dev", r"\.h$", None),
    ("C", "libexpat1-dev", r"\.(c|h)(\.gz)?$", None),
    ("C", "libpng-dev", r"\.(c|h)(\.gz)?$", None),
    ("C", "libcurl4-doc", r"examples/.*\.c(\.gz)?$", None),
    # C with function bodies, not only declarations: examples, tests and tools of many projects
    ("C", "libxml2-doc", r"\.c(\.gz)?$", None),
    ("C", "check", r"\.c(\.gz)?$", None),
    ("C", "python3-numpy", r"\.c$", None),
    ("C", "cmake-data", r"\.c$", None),
    ("C", "liblzma-dev", r"\.c(\.gz)?$", None),
    ("C", "libxmlsec1-dev", r"\.c(\.gz)?$", None),
    ("C", "linux-perf", r"\.c(\.gz)?$", None),
    ("C", "tcc", r"\.c$", None),
    ("C", "libcmocka-dev", r"\.c(\.gz)?$", None),
    ("C", "git", r"\.c(\.gz)?$", None),
    ("C#", "gtk-sharp3-examples", r"\.cs(\.gz)?$", None),
    ("C#", "gtk-sharp2-examples", r"\.cs(\.gz)?$", None),
    ("C++", "googletest", r"usr/src/googletest/.*\.(cc|h)$", None),
    ("C++", "libstdc++-12-dev", r"usr/include/c\+\+/12/([^/.]+|bits/[^/]+\.(h|tcc))$", None),
    ("C++", "libfmt-dev", r"\.h$", None),
    ("C++", "libre2-dev", r"\.h$", None),
    ("C++", "libbenchmark-dev", r"\.h$", None),
    ("C++", "libboost1.81-dev", r"usr/include/boost/(asio|beast|json|url|algorithm|container|"
     r"filesystem|optional|variant2|system|thread)/[^/]+\.hpp$", None),
    ("CSS", "libsource-highlight-common", r"\.css$", None),
    ("CSS", "libjs-jquery-ui", r"(?<!\.min)\.css$", None),
    ("CSS", "libjs-bootstrap4", r"(?<!\.min)\.css$", None),
    ("CSS", "fonts-font-awesome", r"(?<!\.min)\.css$", None),
    ("CSS", "python3-sphinx", r"\.css(_t)?$", None),
    ("CSS", "libjs-highlight.js", r"(?<!\.min)\.css$", None),
    ("Diff", "glibc-source", r"\.(diff|patch)$", None),
    ("Dockerfile", "golang-github-openshift-imagebuilder-dev", r"(^|/)Dockerfile[^/]*$", None),
    ("Go", "golang-1.19-src", r"usr/share/go-1\.19/src/(?!.*/testdata/).*\.go$", None),
    ("Go", "golang-golang-x-tools-dev", r"(?<!testdata/)[^/]*\.go$", None),
    ("HTML", "sqlite3-doc", r"\.html$", None),
    ("HTML", "python3-sphinx", r"themes/.*\.html$", None),
    ("HTML", "libcurl4-doc", r"\.html$", None),
    ("INI", "php8.2-common", r"(php\.ini-[a-z]+|\.ini)$", None),
    ("INI", "systemd", r"\.(service|socket|timer|target|mount|path|network|link)$", None),
    ("INI", "mysql-common", r"\.cnf$", None),
    ("INI", "samba-common", r"\.conf$", None),
    ("Java", "openjdk-17-source", r"src\.zip!java\.base/.*\.java$", None),
    ("Java", "openjdk-17-source", r"src\.zip!java\.(net\.http|sql|logging|xml)/.*\.java$", None),
    ("JavaScript", "npm", r"usr/share/nodejs/.*(?<!\.min)\.js$", None),
    ("JavaScript", "node-acorn", r"(?<!\.min)\.js$", None),
    ("JavaScript", "libjs-jquery-ui", r"ui/.*(?<!\.min)\.js$", None),
    ("JavaScript", "node-diff", r"(?<!\.min)\.js$", None),
    ("Lua", "lua-penlight", r"\.lua$", None),
    ("Lua", "lua-ldoc", r"\.lua$", None),
    ("Lua", "lua-busted", r"\.lua$", None),
    ("Lua", "lua-luassert", r"\.lua$", None),
    ("Lua", "lua-say", r"\.lua$", None),
    ("Lua", "lua-json", r"\.lua$", None),
    ("Lua", "lua-cliargs", r"\.lua$", None),
    ("Perl", "perl-modules-5.36", r"\.(pm|pl)$", None),
    ("Python", "libpython3.11-minimal", r"usr/lib/python3\.11/.*\.py$", None),
    ("Python", "libpython3.11-stdlib", r"usr/lib/python3\.11/(?!test/|lib2to3/tests/).*\.py$",
     None),
    ("Ruby", "libruby3.1", r"usr/lib/ruby/3\.1\.0/.*\.rb$", None),
    ("Ruby", "ruby-faker", r"\.rb$", None),
    ("SQL", "postgresql-15", r"\.sql$", None),
    ("SQL", "roundcube-core", r"\.sql$", None),
    ("SQL", "icinga2-ido-pgsql", r"\.sql$", None),
    ("SQL", "icinga2-ido-mysql", r"\.sql$", None),
    ("Shell", "bash-completion", r"usr/share/bash-completion/completions/[^/]+$", None),
    ("Shell", "initramfs-tools-core", r"usr/share/initramfs-tools/", "shebang-sh"),
    ("Shell", "dkms", r"", "shebang-sh"),
    ("Shell", "gzip", r"usr/bin/", "shebang-sh"),
    ("TypeScript", "npm:rxjs@7.8.1", r"package/src/.*(?<!\.d)\.ts$", None),
    ("TypeScript", "node-typescript", r"\.d\.ts$", None),
    ("TypeScript", "node-yaml", r"\.d\.ts$", None),
    ("XML", "shared-mime-info", r"\.xml$", None),
    ("XML", "dbus", r"\.conf$", None),
    ("XML", "polkitd", r"\.(policy|conf)$", None),
    ("XML", "fontconfig-config", r"\.conf$", None),
    ("XML", "docbook-xsl", r"\.xsl$", None),
    ("XML", "libcommons-lang3-java", r"\.pom$", None),
    ("XML", "libcommons-io-java", r"\.pom$", None),
    ("XML", "libguava-java", r"\.pom$", None),
    ("XML", "libslf4j-java", r"\.pom$", None),
    ("YAML", "ruby-faker", r"\.yml$", None, 60),  # locale word lists: a few are enough
    ("YAML", "ansible-core", r"\.ya?ml$", None),
    ("YAML", "netplan.io", r"\.yaml(\.gz)?$", None),
    ("YAML", "yamllint", r"\.yaml$", None),
]
# Go library packages ship their whole source tree, CI and compose files, Dockerfiles and test data
# in the configuration formats included.
GO_PROJECTS = [
    "golang-github-spf13-cobra-dev", "golang-github-sirupsen-logrus-dev",
    "golang-github-prometheus-client-golang-dev", "golang-github-docker-docker-dev",
    "golang-github-go-ini-ini-dev", "golang-github-pelletier-go-toml-dev",
    "golang-github-burntsushi-toml-dev", "golang-github-getkin-kin-openapi-dev",
    "golang-github-containerd-containerd-dev", "golang-gopkg-yaml.v3-dev",
    "golang-github-spf13-viper-dev",
]
# A parser's test cases under an "invalid" folder are deliberately not the language: left out.
NOT_INVALID = r"^(?!(.*/)?invalid/)"
for pkg in GO_PROJECTS:
    SOURCES.append(("YAML", pkg, NOT_INVALID + r"(.*/)?[^/]+\.ya?ml$", None))
    SOURCES.append(("Dockerfile", pkg, r"(^|/)Dockerfile[^/]*$", None))
    SOURCES.append(("TOML", pkg, NOT_INVALID + r"(.*/)?[^/]+\.toml$", None))
    SOURCES.append(("INI", pkg, NOT_INVALID + r"(.*/)?([^/]+\.(ini|cfg|editorconfig)|\.editorconfig)$",
                    None))
    SOURCES.append(("Markdown", pkg, r"(^|/)[^/]+\.md$", None, 40))
SOURCES += [
    ("INI", "mercurial-common", r"(\.rc|hgrc[^/]*)$", None),
    ("INI", "lightdm", r"\.conf$", None),
    ("INI", "supervisor", r"\.conf$", None),
    ("INI", "pulseaudio", r"(daemon|client)\.conf$", None),
    ("INI", "gnome-control-center-data", r"\.desktop$", None),
    ("INI", "xfce4-settings", r"\.desktop$", None),
    ("INI", "desktop-file-utils", r"\.desktop$", None),
    ("INI", "systemd", r"\.(conf|preset)$", None),
    ("YAML", "docker-compose", r"\.ya?ml$", None),
    ("YAML", "ansible", r"\.ya?ml$", None, 600),  # collections: roles, tasks, metadata
    ("TOML", "python3-poetry", r"\.toml$", None),
]
# More configuration projects, each its own: editor and file-manager settings, PHP extension
# settings, package build metadata, container tool settings (TOML under a .conf name).
SOURCES += [
    ("INI", "mc-data", r"\.ini$", None),
    # an editor's file-type settings: INI whose values list other languages' keywords
    ("INI", "geany-common", r"filedefs/filetypes\.[^/]+$", None, 15),
    ("INI", "php8.2-mysql", r"\.ini$", None),
    ("INI", "php8.2-opcache", r"\.ini$", None),
    ("INI", "php-xdebug", r"\.ini$", None),
    ("INI", "python3-numpy", r"\.ini$", None),
    ("INI", "network-manager", r"\.conf$", None),
    ("INI", "pylint", r"pylintrc[^/]*$", None),
    ("INI", "uwsgi-core", r"\.ini$", None),
    ("TOML", "golang-github-containers-common-dev",
     r"\.toml$|(^|/)(containers|storage|registries|mounts|policy)[^/]*\.conf$", None),
    ("TOML", "librust-cargo-dev", r"\.toml$", None),
    ("TOML", "cargo-c", r"\.toml$", None),
    ("TOML", "black", r"\.toml$", None),
    ("TOML", "python3-poetry-core", r"\.toml$", None),
    ("TOML", "hugo", r"\.toml$", None),
]
# READMEs, change logs and guides from many packages' documentation, mostly prose: a project each.
MARKDOWN_DOC_PACKAGES = [
    "apt", "at-spi2-core", "bats", "debhelper", "git", "httpie", "iso-codes", "libcbor0.8",
    "libcgi-pm-perl", "libcommons-cli-java", "libcrypt-dev", "libdata-validate-ip-perl",
    "libdevel-stacktrace-perl", "libdouble-conversion3", "libexception-class-perl", "libffi-dev",
    "libgdk-pixbuf-2.0-0", "libglib2.0-0", "libgnutls30", "libgtk-3-common", "libhttp-message-perl",
    "libidn2-0", "libjpeg62-turbo-dev", "libjs-underscore", "libjsoncpp25",
    "liblist-someutils-perl", "liblwp-protocol-https-perl", "libnet-netmask-perl",
    "libnet-ssleay-perl", "libpango-1.0-0", "libpipeline1", "librsvg2-2", "libtasn1-6", "libxml2",
    "libxmlsec1", "lintian", "man-db", "openssl", "pkgconf-bin", "polkitd",
    "postgresql-common", "procps", "psmisc", "python3-defusedxml", "python3-httplib2",
    "python3-pip", "python3-prometheus-client", "python3-requests", "python3-rich",
    "python3-socks", "python3-xmltodict", "python3-yaml", "shared-mime-info", "systemd",
    "t1utils", "tcl8.6", "tk8.6", "wrk", "zstd",
]
for pkg in MARKDOWN_DOC_PACKAGES:
    SOURCES.append(("Markdown", pkg, r"usr/share/doc/.*\.md(\.gz)?$", None, 40))
# npm packages with TypeScript sources and declarations, each version pinned so that the corpus
# does not move (rxjs, above, too).
NPM_TS_PACKAGES = ["fp-ts@2.16.1", "@types/node@20.10.5", "@types/react@18.2.45",
                   "type-fest@4.8.3", "io-ts@2.2.21", "zod@3.22.4",
                   # these ship their sources, code with bodies and not only declarations
                   "immer@10.0.3", "mobx@6.12.0", "@trpc/server@10.45.0"]
for pkg in NPM_TS_PACKAGES:
    SOURCES.append(("TypeScript", "npm:" + pkg, r"\.ts$", None))
    SOURCES.append(("Markdown", "npm:" + pkg, r"\.md$", None))
for pkg in RUST_PACKAGES:
    SOURCES.append(("Rust", pkg, r"\.rs$", None))
    SOURCES.append(("TOML", pkg, r"/Cargo\.toml(\.orig)?$|/[^/]+\.toml$", None))
    SOURCES.append(("Markdown", pkg, r"\.md$", None))
for pkg in PHP_PACKAGES:
    SOURCES.append(("PHP", pkg, r"\.php$", None))
for pkg in ["npm:rxjs@7.8.1", "node-typescript", "node-yaml", "googletest", "libbenchmark-dev",
            "php-league-commonmark", "golang-golang-x-tools-dev", "npm"]:
    SOURCES.append(("Markdown", pkg, r"\.md(\.gz)?$", None))

# Lua from more projects: libraries, a window manager's and a browser's configuration, a network
# scanner's scripts (.nse files are Lua), an environment-module tool, a chat server, an editor's
# runtime and a spam filter's rules. Each package is its own project.
LUA_PACKAGES = [
    "lua-http", "lua-logging", "lua-inspect", "lua-argparse", "lua-moses", "lua-dkjson",
    "lua-lpeg-patterns", "lua-mediator", "lua-messagepack", "lua-nginx-redis",
    "lua-nginx-websocket", "lua-nginx-dns", "lua-resty-core", "lua-resty-lrucache", "lua-copas",
    "lua-coxpcall", "lua-cosmo", "lua-orbit", "lua-wsapi", "lua-term", "lua-uri", "lua-unit",
    "lua-markdown", "lua-check", "lua-socket", "lua-sec", "lua-posix", "lua-ljsyscall", "lua-lgi",
    "lua-fifo", "lua-binaryheap", "lua-basexx", "lua-ansicolors", "lua-compat53", "lua-nvim",
    "lua-cqueues", "lua-redis", "lua-soap", "lua-xmlrpc", "lua-leg", "lua-lemock",
    "lua-dbi-common", "lua-inifile", "lua-doc", "awesome", "luakit", "lmod", "prosody",
    "luarocks",
]
for pkg in LUA_PACKAGES:
    SOURCES.append(("Lua", pkg, r"\.lua$", None, 25))
SOURCES += [
    ("Lua", "nmap-common", r"\.(lua|nse)$", None, 50),
    ("Lua", "neovim-runtime", r"\.lua$", None, 50),
    ("Lua", "rspamd", r"\.lua$", None, 50),
]
# Prose documentation from many more projects: Debian's Node.js and Ruby library packages, and
# npm packages at pinned versions (their READMEs and guides).
MORE_MARKDOWN_PACKAGES = [
    "node-chalk", "node-commander", "node-debug", "node-semver", "node-glob", "node-minimatch",
    "node-yargs", "node-ws", "node-uuid", "node-mime", "node-async", "node-lodash",
    "node-express", "node-marked", "node-js-yaml", "node-ajv", "node-rimraf", "node-mkdirp",
    "node-which", "node-tar", "node-colors", "node-moment", "node-qs", "node-body-parser",
    "node-esprima", "node-source-map", "node-resolve", "node-nopt", "node-graceful-fs",
    "node-bluebird", "node-chokidar", "node-micromatch", "node-cookie", "node-lru-cache",
    "node-minimist", "node-escodegen", "ruby-rack", "ruby-thor", "ruby-rspec-core",
    "ruby-nokogiri", "ruby-sinatra", "ruby-addressable", "ruby-faraday", "ruby-i18n",
    "ruby-mustache", "ruby-kramdown",
]
for pkg in MORE_MARKDOWN_PACKAGES:
    SOURCES.append(("Markdown", pkg, r"\.md(\.gz)?$", None, 20))
NPM_DOC_PACKAGES = [
    "dotenv@16.3.1", "fastify@4.25.1", "pino@8.17.1", "koa@2.15.0", "axios@1.6.2",
    "nodemon@3.0.2", "socket.io@4.7.2", "mongoose@8.0.3", "dayjs@1.11.10", "vite@5.0.10",
    "markdown-it@14.0.0", "eslint@8.56.0", "prettier@3.1.1", "webpack@5.89.0", "got@14.0.0",
    "execa@8.0.1", "inquirer@9.2.12", "ora@7.0.1", "date-fns@3.0.6", "luxon@3.4.4",
]
for pkg in NPM_DOC_PACKAGES:
    SOURCES.append(("Markdown", "npm:" + pkg, r"\.md$", None, 20))
# INI from more projects: service units, desktop entries and D-Bus activation files that many
# packages install, and configuration files in INI form (a ban daemon's jails and filters, a
# PHP process manager's pools, Bluetooth, mDNS, a display manager, NFS, a connection pooler, an
# ODBC driver's template, a UPS daemon, tuning profiles, a portal, a Sphinx theme, MariaDB).
UNIT_PACKAGES = [
    "openssh-server", "nginx-common", "cron", "rsyslog", "apache2", "postgresql-common",
    "cups-daemon", "smartmontools", "chrony", "nfs-common", "openvpn", "wireguard-tools",
    "apparmor", "libvirt-daemon-system", "accountsservice", "colord", "upower", "modemmanager",
    "wpasupplicant", "power-profiles-daemon", "fwupd", "gnome-terminal", "nautilus", "gedit",
    "evince", "eog", "totem", "vlc-bin", "thunar", "xfce4-terminal", "mousepad", "ristretto",
    "htop", "udisks2", "bluez", "avahi-daemon", "gdm3", "fail2ban", "tuned", "connman",
    "xdg-desktop-portal-gtk",
]
for pkg in UNIT_PACKAGES:
    SOURCES.append(("INI", pkg, r"(^|/)systemd/(system|user)/[^/]+\.(service|socket|timer|path)$"
                    r"|usr/share/applications/[^/]+\.desktop$|dbus-1/(system-)?services/[^/]+"
                    r"\.service$|xdg-desktop-portal/portals/[^/]+\.portal$", None, 15))
SOURCES += [
    ("INI", "fail2ban", r"etc/fail2ban/.*\.(conf|local)$", None, 60),
    ("INI", "php8.2-fpm", r"etc/php/8\.2/fpm/.*\.conf$", None),
    ("INI", "bluez", r"etc/bluetooth/[^/]+\.conf$", None),
    ("INI", "avahi-daemon", r"avahi-daemon\.conf$", None),
    ("INI", "gdm3", r"etc/gdm3/[^/]+\.conf$|dconf-defaults$", None),
    ("INI", "udisks2", r"udisks2\.conf$", None),
    ("INI", "nfs-common", r"etc/nfs\.conf$", None),
    ("INI", "pgbouncer", r"\.ini$", None),
    ("INI", "odbc-postgresql", r"odbcinst\.ini", None),
    ("INI", "sssd-common", r"examples/.*\.conf$|sssd\.api\.conf$", None),
    ("INI", "nut-server", r"ups\.conf$", None),
    ("INI", "tuned", r"tuned\.conf$|tuned-main\.conf$", None, 40),
    ("INI", "connman", r"main\.conf$", None),
    ("INI", "sphinx-rtd-theme-common", r"theme\.conf$", None),
    ("INI", "python3-sphinx", r"theme\.conf$", None),
    ("INI", "mariadb-server", r"\.cnf$", None),
]
# Cargo manifests and Rust sources from more crates, each its own project.
MORE_RUST_CRATES = [
    "aho-corasick", "atty", "autocfg", "bstr", "byteorder", "cc", "crc32fast", "either", "fnv",
    "getrandom", "heck", "humantime", "itoa", "jobserver", "lock-api", "miniz-oxide", "num-cpus",
    "num-integer", "percent-encoding", "phf", "pkg-config", "ppv-lite86", "ryu", "scopeguard",
    "shlex", "signal-hook", "socket2", "static-assertions", "strsim", "termcolor",
    "unicode-ident", "unicode-segmentation", "vec-map", "version-check", "xdg", "zeroize",
    "arrayvec", "async-trait", "bincode", "colored", "console", "dirs", "encoding-rs", "filetime",
    "fastrand", "form-urlencoded", "futures", "generic-array", "h2", "http", "httparse", "idna",
    "indicatif", "ipnet", "lru", "mime", "num-bigint", "openssl", "pin-project",
    "pretty-assertions", "quick-error", "rand-chacha", "ron", "rustc-version", "same-file",
    "serde-bytes", "sha1", "slab", "structopt", "strum", "tinyvec", "typenum", "unicase",
    "unicode-normalization", "want", "which", "yaml-rust", "zip",
]
for crate in MORE_RUST_CRATES:
    pkg = "librust-%s-dev" % crate
    SOURCES.append(("Rust", pkg, r"\.rs$", None))
    SOURCES.append(("TOML", pkg, r"/Cargo\.toml(\.orig)?$|/[^/]+\.toml$", None))
    SOURCES.append(("Markdown", pkg, r"\.md$", None))
# Go from the library packages above and a few more, each its own project (their sources were
# read only for their configuration files before).
MORE_GO_PACKAGES = [
    "golang-github-gorilla-mux-dev", "golang-github-stretchr-testify-dev",
    "golang-github-google-uuid-dev", "golang-github-gin-gonic-gin-dev",
    "golang-github-urfave-cli-dev", "golang-github-go-chi-chi-dev",
    "golang-github-mattn-go-sqlite3-dev", "golang-github-gorilla-websocket-dev",
    "golang-github-fsnotify-fsnotify-dev", "golang-github-google-go-cmp-dev",
    "golang-github-pkg-errors-dev", "golang-golang-x-net-dev", "golang-golang-x-crypto-dev",
]
for pkg in GO_PROJECTS + MORE_GO_PACKAGES:
    SOURCES.append(("Go", pkg, r"\.go$", None, 150))
for pkg in MORE_GO_PACKAGES:
    SOURCES.append(("TOML", pkg, NOT_INVALID + r"(.*/)?[^/]+\.toml$", None))
    SOURCES.append(("Markdown", pkg, r"(^|/)[^/]+\.md$", None, 20))

# TOML from more projects: the manifests (and rustfmt, clippy and deny settings) of many more
# crates, whose READMEs and guides add prose-heavy Markdown; the Rust toolchain's own tree (its
# tools' manifests and settings, and its books, prose with Rust examples, the book's hundreds of
# near-identical example manifests left out); a Python build backend's sample pyproject files; a
# TOML library's test data; and container tools' settings, TOML under a .conf name (registries,
# storage, the engine, a time-series database). Each package is its own project, except the
# toolchain's tree, which splits by its top folders as any large package does.
TOML_CRATES = [
    "ahash", "approx", "arc-swap", "assert-cmd", "async-channel", "async-stream", "atomic",
    "bit-vec", "blake3", "block-buffer", "bumpalo", "bytemuck", "camino", "cast", "cexpr",
    "chrono-tz", "clang-sys", "combine", "crossbeam-utils", "crossterm", "ctrlc", "darling",
    "dashmap", "data-encoding", "derive-more", "diff", "difflib", "dirs-sys", "doc-comment",
    "dtoa", "dunce", "enum-as-inner", "env-proxy", "errno", "event-listener",
    "fallible-iterator", "fancy-regex", "fs-extra", "futures-channel", "gimli", "git2", "globset",
    "half", "hex", "hmac", "home", "html5ever", "http-body", "humansize", "ignore", "image",
    "inotify", "instant", "io-lifetimes", "js-sys", "lazycell", "libloading", "linked-hash-map",
    "maplit", "md-5", "memmap2", "memoffset", "mime-guess", "minimal-lexical", "native-tls",
    "notify", "num-complex", "num-rational", "object", "onig", "opaque-debug", "os-str-bytes",
    "owning-ref", "paste", "peeking-take-while", "petgraph", "phf-codegen", "pin-utils",
    "plotters", "polling", "proptest", "pulldown-cmark", "quickcheck", "rand-xorshift",
    "redox-syscall", "regex-automata", "rustix", "rustls", "scoped-tls", "sct", "serde-test",
    "sharded-slab", "shell-words", "siphasher", "spin", "stable-deref-trait", "subtle", "syn-mid",
    "tap", "tar", "term-size", "terminal-size", "test-case", "thread-local", "tiny-keccak",
    "tinytemplate", "tokio-util", "tracing-core", "trybuild", "ucd-trie", "unicode-bidi",
    "unindent", "utf8-ranges", "valuable", "vte", "wait-timeout", "wasm-bindgen", "webpki",
    "xml-rs", "yansi", "zstd",
]
for crate in TOML_CRATES:
    pkg = "librust-%s-dev" % crate
    SOURCES.append(("TOML", pkg, r"/Cargo\.toml(\.orig)?$|/[^/]+\.toml$", None))
    SOURCES.append(("Markdown", pkg, r"\.md$", None, 5))
NOT_BOOK_LISTINGS = r"^(?!.*/src/doc/book/listings/)"
SOURCES += [
    ("TOML", "rust-src", NOT_BOOK_LISTINGS + r".*/(Cargo|rustfmt|clippy|config|book|triagebot|"
     r"deny|rust-toolchain)\.toml$", None, 80),
    ("Markdown", "rust-src", NOT_BOOK_LISTINGS + r".*/src/doc/.*\.md$", None, 120),
    ("TOML", "flit", r"\.toml$", None, 20),
    ("TOML", "golang-github-naoina-toml-dev", r"\.toml$", None),
    ("TOML", "golang-github-pelletier-go-toml.v2-dev", r"\.toml$", None),
    ("TOML", "golang-github-containers-image-dev", r"^(?!.*invalid)[^\n]*\.conf$", None),
    ("TOML", "golang-github-containers-storage-dev", r"^(?!.*broken)[^\n]*\.conf$", None),
    ("TOML", "containers-storage", r"storage\.conf$", None),
    ("TOML", "podman", r"etc/containers/.*\.conf$|registries\.conf$", None),
    ("TOML", "buildah", r"registries\.conf$", None),
    ("TOML", "influxdb", r"influxdb\.conf$", None),
]

MAX_FILES_PER_LANGUAGE = 2000  # training and held-out together
# Go's hint rule rarely shares a text with another language's, so it needs more files than the
# rest for its held-out windows among two or more candidates to be enough to judge.
MAX_FILES_FOR = {"Go": 3200}
MAX_FILES_PER_PROJECT = 300  # no one project may dominate a language
PROJECT_SPLIT = 150
MAX_BYTES_PER_FILE = 64 * 1024
MAX_FEATURES_PER_FILE = 20000  # long files must not outweigh the rest
HELD_OUT_SHARE = 0.2
WINDOWS_PER_FILE_MAX = 6
TRAIN_WINDOWS_PER_FILE_MAX = 10
SYNTHETIC_DIFFS = 700
VOCAB_MIN_PROJECTS = 3
VOCAB_MAX = 14000  # single tokens and their line-start forms
VOCAB_EXTRA = 8000  # token pairs and line shapes
ALPHA = 0.05  # Laplace smoothing, in units of the normalised counts below
MASS = 1_000_000  # each language's counts are scaled to this total before smoothing
EPOCHS = 4
EXAMPLES_PER_LANGUAGE = 100000
LEARNING_RATE = 0.001
BIAS_RATE = 0.01
PAIR_RATE = 0.01
MARGIN = 0.3
QUANT = 16  # weights are stored in sixteenths
TOML_INI_L2 = 0.001

# ---------------------------------------------------------------------------------------------
# Features. Mirror of forEachFeature() in src/language/classifier.cpp; see the comment there for
# the rules.

MAX_IDENT = 32
MAX_PUNCT = 4


def _cls(b):
    if 65 <= b <= 90 or 97 <= b <= 122 or b == 95:
        return "L"
    if 48 <= b <= 57:
        return "D"
    if b == 10:
        return "N"
    if 33 <= b <= 126:
        return "P"
    return "S"


CLS = [_cls(b) for b in range(256)]


def _lines(data):
    """Yields (line, after a blank line) for each line of data that has tokens: the line as a
    list of (token or None, at column 0, its general form), identifiers (a dropped one too)
    generalised to "w", numbers to "0", punctuation kept as itself; and whether the line before
    it has no tokens (or there is none)."""
    i, n = 0, len(data)
    col0 = True
    line = []
    after_blank = True
    while i < n:
        c = CLS[data[i]]
        if c == "N":
            if line:
                yield line, after_blank
                line = []
                after_blank = False
            else:
                after_blank = True
            col0 = True
            i += 1
            continue
        if c == "S":
            col0 = False
            i += 1
            continue
        start = i
        if c == "L":
            i += 1
            while i < n and CLS[data[i]] in "LD":
                i += 1
            tok = data[start:i] if i - start <= MAX_IDENT else None
            gen = b"w"
        elif c == "D":
            i += 1
            while i < n and (CLS[data[i]] in "LD" or data[i] == 46):
                i += 1
            tok = gen = b"0"
        else:
            while i < n and CLS[data[i]] == "P" and i - start < MAX_PUNCT:
                i += 1
            tok = gen = data[start:i]
        line.append((tok, col0, gen))
        col0 = False
    if line:
        yield line, after_blank


SHAPE_TOKENS = 3


def features(data):
    r"""Yields the model's features of data (bytes), in the order the C++ side visits them: per
    token, the token, its "^" form at a line start, the pair with the token before it on the line
    ("a\x01b"), and the pair of their general forms ("\x04w (", "\x04` w"); per line, after its
    tokens, its shape ("\x02", "^" or ">" for a line that starts at column 0 or indented, then " "
    + the general form of each of its first SHAPE_TOKENS tokens, then " $" when the line has no
    more), its last token's general form ("\x03" + form) and "\x06" when it reads `key = value`
    with a value TOML could not start with (bare_value); and before each token of a line inside
    a code fence (between lines starting with ``` or ~~~, the fence lines excluded) whose opening
    line follows a blank line or starts the text, "\x05", so that fenced code in Markdown weighs
    for Markdown as much as its own tokens weigh for its language. (A fence right after a
    non-blank line is left unmarked: that is how documentation comments in code hold examples,
    `@example` then a fence; marking those too cost TypeScript a quarter of its validation
    windows.) A text that opens inside a fence (opens_in_fence) is marked from its first line to
    that closing fence."""
    in_fence = marking = opens_in_fence(data)
    for line, after_blank in _lines(data):
        prev = None
        prev_form = None
        first, first_col0, _ = line[0]
        is_fence = first_col0 and first is not None and first[:3] in (b"```", b"~~~")
        if is_fence and not in_fence:
            marking = after_blank
        for tok, col0, form in line:
            if in_fence and marking and not is_fence:
                yield b"\x05"
            if tok is not None:
                yield tok
                if col0:
                    yield b"^" + tok
                if prev is not None:
                    yield prev + b"\x01" + tok
            if prev_form is not None:
                yield b"\x04" + prev_form + b" " + form
            prev = tok
            prev_form = form
        shape = b"\x02" + (b"^" if line[0][1] else b">")
        for _, _, gen in line[:SHAPE_TOKENS]:
            shape += b" " + gen
        if len(line) <= SHAPE_TOKENS:
            shape += b" $"
        yield shape
        yield b"\x03" + line[-1][2]
        if bare_value(line):
            yield b"\x06"
        if is_fence:
            in_fence = not in_fence


def _has_token_byte(line):
    return any(33 <= b <= 126 for b in line)


def opens_in_fence(data):
    """Whether data starts inside a code fence: its first fence line (``` or ~~~ at a line start)
    is bare, right after a line with tokens and right before one without (or the end). That is
    how a fence closes (code, then the fence, then a blank line before the prose), while one
    that opens has a blank line or prose above it and its code below. A pasted tail of a
    Markdown code block is then read as fenced code, and the prose after it as Markdown's; a
    line with tokens must follow, or nothing but the fence line says Markdown. An example in a
    documentation comment closes the same way but is followed by a tag or the comment's end:
    when the next line with tokens starts with "@" or "*/", the text is code (marking those
    too cost TypeScript 12 of its 223 validation windows)."""
    lines = data.split(b"\n")
    for i, line in enumerate(lines):
        if line[:3] in (b"```", b"~~~"):
            if (_has_token_byte(line.lstrip(b"`~")) or i == 0 or not _has_token_byte(lines[i - 1])
                    or (i + 1 < len(lines) and _has_token_byte(lines[i + 1]))):
                return False
            j = i + 1
            while j < len(lines) and not _has_token_byte(lines[j]):
                j += 1
            if j == len(lines):
                return False
            after = lines[j].lstrip(b" \t")
            return after[:1] != b"@" and after[:2] != b"*/"
    return False


TOML_VALUE_STARTS = b"\"'[{-+"


def bare_value(line):
    """Whether line reads `key = value` from its first column with a value that TOML cannot
    start with (a bare word other than true or false, or punctuation other than a quote, a
    bracket, a brace or a sign): INI takes such values, TOML rejects them."""
    if len(line) < 2 or not line[0][1] or line[0][2] != b"w":
        return False
    eq = line[1][2]
    if eq[:1] != b"=" or eq[1:2] == b"=":
        return False
    if len(eq) > 1:
        start, word = eq[1:2], None
    elif len(line) > 2:
        tok, _, form = line[2]
        start, word = (form, tok) if form in (b"w", b"0") else (form[:1], None)
    else:
        return False
    if start == b"w":
        return word not in (b"true", b"false")
    return start != b"0" and start not in TOML_VALUE_STARTS


def is_extra(feature):
    """Pairs and line features, whose vocabulary is chosen apart from the single tokens'."""
    return b"\x01" in feature or feature[:1] in (b"\x02", b"\x03", b"\x04", b"\x05", b"\x06")


# ---------------------------------------------------------------------------------------------
# TOML against INI. Both hint rules match `[section]` and `key = value`, and a window of either is
# often mostly comment prose, whose words say nothing about which of the two it is and outweigh
# the few lines that do. So when both are candidates and the token model picks one of them, a
# small logistic decision over the lines' structure alone chooses between the two. Mirror of
# tomlIniEvidence() in src/language/classifier.cpp.

TOML_INI_EVIDENCE = [
    "string value", "array or inline table", "true or false", "number", "array item",
    "array of tables", "quoted key", "commented assignment, TOML value",
    "bare value", "empty value", "key: value", "key with spaces", "; comment",
    "commented assignment, bare value",
]
KEY_CHARS = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-")
NUMBER_CHARS = frozenset(b"0123456789_.:+-eE")


def _strip(s):
    return s.strip(b" \t")


def _assignment(s):
    """Classifies a line (white space stripped) as an assignment: (evidence index, quoted key)
    or None. `key = value` gives its value's kind, `key: value` and `some key = value` their
    own, all else None."""
    i, n, quoted = 0, len(s), False
    if n and s[0] in b"\"'":
        end = s.find(s[:1], 1)
        if end < 0:
            return None
        i, quoted = end + 1, True
    else:
        while i < n and s[i] in KEY_CHARS:
            i += 1
        if i == 0:
            return None
    j = i
    while j < n and s[j] in b" \t":
        j += 1
    if j < n and s[j] in KEY_CHARS and j > i and not quoted:
        while j < n and (s[j] in KEY_CHARS or s[j] in b" \t"):
            j += 1
        return (11, False) if j < n and s[j:j + 1] == b"=" else None
    if j >= n:
        return None
    if s[j:j + 1] == b":":
        return (10, quoted) if j + 1 >= n or s[j + 1] in b" \t" else None
    if s[j:j + 1] != b"=" or s[j + 1:j + 2] == b"=":
        return None
    v = _strip(s[j + 1:])
    if not v:
        return 9, quoted
    if v[0] in b"\"'":
        return 0, quoted
    if v[0] in b"[{":
        return 1, quoted
    k = 0
    while k < len(v) and v[k] not in b" \t,":
        k += 1
    word = v[:k]
    if word in (b"true", b"false"):
        return 2, quoted
    digits = word[1:] if word[:1] in b"+-" else word
    if digits[:1].isdigit() and all(c in NUMBER_CHARS for c in digits):
        return 3, quoted
    return 8, quoted


def toml_ini_evidence(data):
    """Counts, per TOML_INI_EVIDENCE entry, the lines of data that show it."""
    counts = [0] * len(TOML_INI_EVIDENCE)
    for raw in data.split(b"\n"):
        s = _strip(raw.rstrip(b"\r"))
        if not s:
            continue
        if s[0] in b"#;":
            if s[0] == 59:
                counts[12] += 1
            body = _strip(s.lstrip(b"#;"))
            a = _assignment(body)
            if a is not None and a[0] in (0, 1, 2, 3):
                counts[7] += 1
            elif a is not None and a[0] in (8, 9):
                counts[13] += 1
            continue
        if s[:2] == b"[[":
            counts[5] += 1
            continue
        if s[0] in b"\"'" and (s[-1:] == b"," or (len(s) > 1 and s[-1] == s[0])):
            counts[4] += 1
            continue
        if s in (b"]", b"],", b"}", b"},"):
            counts[4] += 1
            continue
        a = _assignment(s)
        if a is not None:
            counts[a[0]] += 1
            if a[1]:
                counts[6] += 1
    return counts


def toml_ini_inputs(counts):
    return [math.log1p(c) for c in counts]


def train_toml_ini(examples):
    """Logistic regression (TOML = 1) over the evidence of training texts that are TOML or INI
    and have both among their candidates; returns (weights, bias)."""
    import numpy as np

    x = np.array([toml_ini_inputs(c) for _, c in examples])
    y = np.array([1.0 if lang == "TOML" else 0.0 for lang, _ in examples])
    # Each class weighs the same, whichever has more windows.
    cw = np.where(y == 1, 0.5 / max(y.sum(), 1), 0.5 / max((1 - y).sum(), 1))
    w = np.zeros(x.shape[1])
    b = 0.0
    for _ in range(3000):
        p = 1 / (1 + np.exp(-(x @ w + b)))
        g = (p - y) * cw
        w -= 1.0 * (x.T @ g + TOML_INI_L2 * w)
        b -= 1.0 * g.sum()
    acc = float(((x @ w + b > 0) == (y == 1)).mean())
    log("TOML against INI: %d training texts, %.1f%% right; weights %s, bias %.3f" % (
        len(y), 100 * acc, " ".join("%.2f" % v for v in w), b))
    return [round(float(v), 5) for v in w], round(float(b), 5)


def toml_ini_decide(data, weights, bias):
    """"TOML", "INI", or "" when data shows no evidence either way."""
    counts = toml_ini_evidence(data)
    if not any(counts):
        return ""
    z = bias + sum(w * v for w, v in zip(weights, toml_ini_inputs(counts)))
    return "TOML" if z > 0 else "INI"


FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK64 = (1 << 64) - 1


def fnv1a(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK64
    return h


# A text that exercises every tokenizer rule and each kind of TOML-against-INI evidence; the
# generated model carries it, the digest of its features and its evidence counts, so that the C++
# side can prove it reads texts identically.
PROBE = (
    b"#!/bin/sh\n# -*- mode: sh -*-\nfoo_bar1 = 0x1F + 3.14e5 - 12abc;\n"
    b"  indented <?php echo $x; ?> <!-- c --> a->b::c => {{ }} ))));;\n"
    b"\tTab\rCR\x00nul\x7fdel caf\xc3\xa9 \xff\xfe"
    b"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
    b"[section]\nkey=\"v\"\n@@ -1,2 +1 @@\n+added\n-removed\n x\n"
    b"SELECT * FROM t WHERE a <> 'b';\n```\n\n## Heading\n\r\n\n!@#$%^&*()_+`~\\|\n"
    b"```\n\n~~~lua\n  local x = 1\n~~~\nname = bare words\nflag = true\n"
    b"; semi\n#k = [1]\n# k = no\n[[t]]\n  \"a\",\n]\n\"q\" = 'v'\nsome key = v\nempty =\n"
    b"k: v\nn = -1_0.5\nx == y\n"
)


def token_digest(data):
    h = FNV_OFFSET
    count = 0
    for tok in features(data):
        for b in fnv1a(tok).to_bytes(8, "little"):
            h = ((h ^ b) * FNV_PRIME) & MASK64
        count += 1
    return h, count


# ---------------------------------------------------------------------------------------------
# Corpus


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# What the corpus was made of, as fetched, for the generated file's header: {package: version}
# of the binary packages (Debian's from the .deb's name, npm's from its pin), {package: [older,
# newer]} of the release pairs diffed, {package: version} of the source packages' patches.
CORPUS_VERSIONS = {"packages": {}, "releases": {}, "sources": {}}


def deb_version(file_name):
    """The version in a .deb's name, NAME_VERSION_ARCH.deb (apt writes an epoch's ':' as %3a)."""
    return file_name.split("_")[1].replace("%3a", ":")


def fetch(cache, packages, allow_fetch):
    """Returns {package: root folder} for the packages, fetching and unpacking what is missing."""
    debs = os.path.join(cache, "debs")
    roots = os.path.join(cache, "root")
    os.makedirs(debs, exist_ok=True)
    os.makedirs(roots, exist_ok=True)
    result = {}
    for pkg in sorted(packages):
        safe = pkg.replace("/", "_").replace(":", "_").replace("@", "_")
        root = os.path.join(roots, safe)
        if pkg.startswith("npm:"):
            CORPUS_VERSIONS["packages"][pkg] = pkg.rsplit("@", 1)[1]
        else:
            names = [f for f in os.listdir(debs) if f.startswith(pkg + "_") and f.endswith(".deb")]
            # "?": unpacked in the cache, its .deb gone
            CORPUS_VERSIONS["packages"][pkg] = deb_version(sorted(names)[-1]) if names else "?"
        if os.path.isdir(root):
            result[pkg] = root
            continue
        if not allow_fetch:
            log("missing from the cache: %s" % pkg)
            continue
        tmp = root + ".tmp"
        subprocess.run(["rm", "-rf", tmp], check=True)
        os.makedirs(tmp)
        if pkg.startswith("npm:"):
            npm_name = pkg[4:]
            r = subprocess.run(["npm", "pack", npm_name, "--silent", "--pack-destination", debs],
                               capture_output=True, text=True)
            if r.returncode != 0 or not r.stdout.split():
                log("cannot fetch %s: %s" % (pkg, r.stderr.strip()[-300:]))
                subprocess.run(["rm", "-rf", tmp], check=True)
                continue
            out = r.stdout.split()
            tgz = os.path.join(debs, out[-1])
            with tarfile.open(tgz) as tf:
                for m in tf.getmembers():
                    if not m.isfile() or m.name.startswith("/") or ".." in m.name.split("/"):
                        continue
                    dest = os.path.join(tmp, m.name)
                    os.makedirs(os.path.dirname(dest), exist_ok=True)
                    with tf.extractfile(m) as src, open(dest, "wb") as dst:
                        dst.write(src.read())
        else:
            names = [f for f in os.listdir(debs) if f.startswith(pkg + "_") and f.endswith(".deb")]
            if not names:
                r = subprocess.run(["apt-get", "download", pkg], cwd=debs, capture_output=True,
                                   text=True)
                if r.returncode != 0:
                    log("cannot fetch %s: %s" % (pkg, r.stderr.strip()))
                    subprocess.run(["rm", "-rf", tmp], check=True)
                    continue
                names = [f for f in os.listdir(debs)
                         if f.startswith(pkg + "_") and f.endswith(".deb")]
            CORPUS_VERSIONS["packages"][pkg] = deb_version(sorted(names)[-1])
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, sorted(names)[-1]), tmp],
                           check=True)
        os.rename(tmp, root)
        result[pkg] = root
    return result


SHELLS = re.compile(rb"^#!\s*\S*?/(?:env\s+)?(?:sh|bash|dash|ksh|zsh|ash|mksh)\b")


def read_limited(f):
    return f.read(MAX_BYTES_PER_FILE)


def iter_files(root, pattern, flt):
    """Yields (path, bytes) for the files below root whose relative path matches pattern."""
    rx = re.compile(pattern)
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            if name.endswith(".zip") and r"\.zip!" in pattern:
                with zipfile.ZipFile(full) as zf:
                    for member in sorted(zf.namelist()):
                        path = rel + "!" + member
                        if rx.search(path):
                            with zf.open(member) as f:
                                yield path, read_limited(f)
                continue
            if not rx.search(rel):
                continue
            if name.endswith(".gz"):
                try:
                    with gzip.open(full) as f:
                        data = read_limited(f)
                except OSError:
                    continue
            else:
                with open(full, "rb") as f:
                    data = read_limited(f)
            if flt == "shebang-sh" and not SHELLS.match(data):
                continue
            yield rel, data


def path_hash(*parts):
    return hashlib.sha256("\0".join(parts).encode()).digest()


def project_keys(pkg, paths):
    """Maps each path of one package to its project: the package and the first folder below the
    folder that all its paths share, so that a large package (a language's standard library, a
    source tree) splits into its modules while the files of one module stay together."""
    split = {p: re.split(r"[/!]", p) for p in paths}
    dirs = [parts[:-1] for parts in split.values()]
    common = 0
    if dirs:
        first = dirs[0]
        while common < len(first) and all(len(d) > common and d[common] == first[common]
                                          for d in dirs):
            common += 1
    out = {}
    for p, parts in split.items():
        out[p] = pkg + ":" + (parts[common] if len(parts) - 1 > common else ".")
    # A project still larger than that (a framework's tree) splits once more, by its next folder.
    size = collections.Counter(out.values())
    for p, parts in split.items():
        if size[out[p]] > PROJECT_SPLIT and len(parts) - 1 > common + 1:
            out[p] += "/" + parts[common + 1]
    return out


def collect(roots):
    """Returns {language: [(origin, project, data)]}, one entry per distinct content."""
    by_lang = collections.defaultdict(dict)
    for lang, pkg, pattern, flt, *cap in SOURCES:
        if pkg not in roots:
            continue
        found = [(path, data) for path, data in iter_files(roots[pkg], pattern, flt)
                 if b"\0" not in data[:8000] and data.strip()]
        found = sorted(found, key=lambda f: path_hash(lang, pkg, f[0]))
        keys = project_keys(pkg, [p for p, _ in found])
        per_project = collections.Counter()
        kept = 0
        for path, data in found:
            if cap and kept >= cap[0]:
                break
            proj = keys[path]
            if per_project[proj] >= MAX_FILES_PER_PROJECT:
                continue
            digest = hashlib.sha256(data).digest()
            if digest in by_lang[lang]:
                continue
            per_project[proj] += 1
            kept += 1
            by_lang[lang][digest] = (pkg + ":" + path, proj, data)
    corpus = {}
    for lang in LANGUAGES:
        files = sorted(by_lang[lang].values(), key=lambda f: path_hash(lang, f[0]))
        corpus[lang] = files[:MAX_FILES_FOR.get(lang, MAX_FILES_PER_LANGUAGE)]
    return corpus


def make_diffs(corpus, count):
    """Unified diffs between real files and edited copies of them, made by `diff -u`: lines
    deleted, inserted (copied from elsewhere in the file) and changed, in one to four places.
    Each diff belongs to its source file's project."""
    rng = random.Random(7)
    sources = [f for lang in LANGUAGES if lang != "Diff" for f in corpus[lang]]
    sources.sort(key=lambda f: path_hash("diff", f[0]))
    out = []
    tmp = os.path.join("/tmp", "train-classifier-%d" % os.getpid())
    os.makedirs(tmp, exist_ok=True)
    try:
        for origin, proj, data in sources[:count]:
            lines = data.split(b"\n")
            if len(lines) < 8:
                continue
            new = list(lines)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(new))
                kind = rng.randrange(3)
                if kind == 0:
                    del new[at:at + rng.randint(1, 3)]
                elif kind == 1:
                    src = rng.randrange(len(lines))
                    new[at:at] = lines[src:src + rng.randint(1, 3)]
                else:
                    words = new[at].split(b" ")
                    w = rng.randrange(len(words))
                    words[w] = words[w][::-1] if words[w] else b"x"
                    new[at] = b" ".join(words)
            a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
            with open(a, "wb") as f:
                f.write(data)
            with open(b, "wb") as f:
                f.write(b"\n".join(new))
            rel = "/".join(re.split(r"[/!]", origin.split(":", 1)[1])[-3:])
            r = subprocess.run(["diff", "-u", "--label", "a/" + rel, "--label", "b/" + rel, a, b],
                               capture_output=True)
            if r.returncode != 1 or not r.stdout:
                continue
            text = r.stdout
            if rng.random() < 0.5:
                text = (b"diff --git a/%s b/%s\nindex %07x..%07x 100644\n"
                        % (rel.encode(), rel.encode(), rng.getrandbits(28), rng.getrandbits(28))
                        + text)
            out.append(("diff-u:" + origin, proj, text[:MAX_BYTES_PER_FILE]))
    finally:
        subprocess.run(["rm", "-rf", tmp], check=True)
    return out


# Packages of which the archive offers two releases (a point release and its security update):
# unified diffs between the two releases of the same file are real patches. Each package's pair
# is one project.
RELEASE_PAIRS = [
    "libruby3.1", "roundcube-core", "postgresql-15", "git", "libpython3.11-stdlib",
    "php8.2-common", "perl-modules-5.36", "libcurl4-doc", "libxml2-doc", "linux-libc-dev",
    "libssl-dev", "libc6-dev", "systemd", "libexpat1-dev", "curl",
    # more projects, so that Diff has enough held-out windows from enough of them: the JDK's
    # sources (members of its src.zip), web frameworks, Ruby and PHP libraries, a PHP webmail's
    # plugins, C headers, Node.js modules, server configuration and documentation pages
    "openjdk-17-source", "python3-django", "ruby-rack", "node-undici", "libnode-dev",
    "tomcat10-examples", "python3-aiohttp", "libpython3.11-testsuite", "python3-cryptography",
    "nginx-common", "apache2-data", "roundcube-plugins", "php-phpseclib3", "php8.2-dev",
    "ruby-actionpack", "ruby-activesupport", "golang-github-containerd-containerd-dev",
    "libsystemd-dev", "udev", "node-tar", "exim4-config",
]
RELEASE_DIFFS_PER_PAIR = 60


def fetch_releases(cache, packages, allow_fetch):
    """Returns {package: [root of a release, root of another]} for the packages of which apt
    knows two releases, fetching and unpacking what is missing (into folders of their own)."""
    out = {}
    for pkg in packages:
        r = subprocess.run(["apt-cache", "madison", pkg], capture_output=True, text=True)
        versions = []
        for line in r.stdout.splitlines():
            v = line.split("|")[1].strip() if line.count("|") >= 2 else ""
            if v and v not in versions:
                versions.append(v)
        versions = sorted(versions)[-2:]
        if len(versions) < 2:
            log("one release only: %s" % pkg)
            continue
        roots = []
        for v in versions:
            safe = re.sub(r"[^\w.+-]", "_", "%s_%s" % (pkg, v))
            root = os.path.join(cache, "releases", safe)
            if not os.path.isdir(root):
                if not allow_fetch:
                    log("missing from the cache: %s=%s" % (pkg, v))
                    break
                debs = os.path.join(cache, "release-debs", safe)
                os.makedirs(debs, exist_ok=True)
                if not any(f.endswith(".deb") for f in os.listdir(debs)):
                    r = subprocess.run(["apt-get", "download", "%s=%s" % (pkg, v)], cwd=debs,
                                       capture_output=True, text=True)
                    if r.returncode != 0:
                        log("cannot fetch %s=%s: %s" % (pkg, v, r.stderr.strip()))
                        break
                deb = [f for f in os.listdir(debs) if f.endswith(".deb")][0]
                tmp = root + ".tmp"
                subprocess.run(["rm", "-rf", tmp], check=True)
                os.makedirs(tmp)
                subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), tmp], check=True)
                os.rename(tmp, root)
            roots.append(root)
        if len(roots) == 2:
            out[pkg] = roots
            CORPUS_VERSIONS["releases"][pkg] = versions
    return out


def changed_members(old_zip, new_zip):
    """(member, old text, new text) for each text member of two releases of an archive (the
    JDK's src.zip) whose content differs, the member's path as the patch names it."""
    out = []
    with zipfile.ZipFile(old_zip) as zo, zipfile.ZipFile(new_zip) as zn:
        before = set(zo.namelist())
        for member in sorted(zn.namelist()):
            if member.endswith("/") or member not in before:
                continue
            with zo.open(member) as f:
                a = read_limited(f)
            with zn.open(member) as f:
                b = read_limited(f)
            if a != b and b"\0" not in a[:8000] and b"\0" not in b[:8000]:
                out.append((member, a, b))
    return out


def make_release_diffs(releases):
    """`diff -u` between the two releases of each text file that changed, with git-style headers
    or with plain release-named labels, one to three files to a patch; each package one
    project."""
    rng = random.Random(11)
    out = []
    tmp = os.path.join("/tmp", "train-classifier-rel-%d" % os.getpid())
    os.makedirs(tmp, exist_ok=True)
    try:
        for pkg, (old, new) in sorted(releases.items()):
            changed = []
            for rel, data in iter_files(new, r"", None):
                path = os.path.join(old, rel)
                if rel.endswith(".zip") and os.path.isfile(path):
                    changed.extend(changed_members(path, os.path.join(new, rel)))
                    continue
                if b"\0" in data[:8000] or rel.endswith(".gz") or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    before = read_limited(f)
                if before != data and b"\0" not in before[:8000]:
                    changed.append((rel, before, data))
            changed.sort(key=lambda c: path_hash("release", pkg, c[0]))
            made = 0
            while changed and made < RELEASE_DIFFS_PER_PAIR:
                group, changed = changed[:rng.randint(1, 3)], changed[3:]
                git = rng.random() < 0.5
                text = b""
                for rel, before, after in group:
                    a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
                    with open(a, "wb") as f:
                        f.write(before)
                    with open(b, "wb") as f:
                        f.write(after)
                    la, lb = ("a/" + rel, "b/" + rel) if git else (
                        os.path.basename(old) + "/" + rel, os.path.basename(new) + "/" + rel)
                    r = subprocess.run(["diff", "-u", "--label", la, "--label", lb, a, b],
                                       capture_output=True)
                    if r.returncode != 1:
                        continue
                    if git:
                        text += (b"diff --git a/%s b/%s\nindex %07x..%07x 100644\n"
                                 % (rel.encode(), rel.encode(), rng.getrandbits(28),
                                    rng.getrandbits(28)))
                    text += r.stdout
                if text:
                    out.append(("release-diff:%s:%s" % (pkg, group[0][0]), "release:" + pkg,
                                text[:MAX_BYTES_PER_FILE]))
                    made += 1
            log("release diffs of %s: %d" % (pkg, made))
    finally:
        subprocess.run(["rm", "-rf", tmp], check=True)
    return out


# Source packages whose Debian maintainers carry patches (debian/patches/*): real patches written by
# people, in every style (quilt with a DEP-3 header, git format-patch with its mail header and
# diffstat, plain `diff -u`), of code in many languages. Each package is its own project.
SOURCE_PATCH_PACKAGES = [
    "openssh", "nginx", "bash", "coreutils", "tar", "sudo", "vim", "git", "curl", "wget",
    "util-linux", "procps", "libxml2", "gnupg2", "systemd", "glib2.0", "lua5.4", "nmap",
    "apache2", "php8.2", "roundcube", "php-twig", "python3.11", "mercurial", "python-django",
    "perl", "ruby3.1", "rust-clap",
]
SOURCE_PATCHES_PER_PACKAGE = 40


def source_patch_apt(cache):
    """apt-get's options for a source index of its own in the cache, so that the machine's
    package lists and sources stay as they are; writes the sources list when missing."""
    base = os.path.join(cache, "apt-src")
    for sub in ("lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    sources = os.path.join(base, "sources.list")
    if not os.path.exists(sources):
        with open(sources, "w") as f:
            f.write("deb-src http://deb.debian.org/debian bookworm main\n")
    return base, ["-o", "Dir::Etc::SourceList=" + sources,
                  "-o", "Dir::Etc::SourceParts=" + os.path.join(base, "none"),
                  "-o", "Dir::State::Lists=" + os.path.join(base, "lists"),
                  "-o", "Dir::Cache=" + os.path.join(base, "cache")]


def source_patches(cache, packages, allow_fetch):
    """The patches that the source packages carry: fetches each with `apt-get source
    --download-only` into the cache (once) and reads debian/patches from its Debian tarball, up
    to SOURCE_PATCHES_PER_PACKAGE of them; nothing is unpacked onto disk or built."""
    base, opts = source_patch_apt(cache)
    lists = os.path.join(base, "lists")
    if allow_fetch and not any(n.endswith(("_Sources", "_Sources.lz4")) for n in os.listdir(lists)):
        subprocess.run(["apt-get", "-q"] + opts + ["update"], check=True, capture_output=True)
    out = []
    for pkg in packages:
        folder = os.path.join(base, "src", pkg)
        have = os.path.isdir(folder) and any(".debian.tar." in n for n in os.listdir(folder))
        if not have:
            if not allow_fetch:
                log("missing from the cache: source %s" % pkg)
                continue
            os.makedirs(folder, exist_ok=True)
            r = subprocess.run(["apt-get", "-q"] + opts + ["source", "--download-only", pkg],
                               cwd=folder, capture_output=True, text=True)
            if r.returncode != 0:
                log("cannot fetch source %s: %s" % (pkg, r.stderr.strip()[-300:]))
                continue
        tarballs = sorted(n for n in os.listdir(folder) if ".debian.tar." in n)
        if not tarballs:
            log("no Debian tarball: %s" % pkg)
            continue
        tarball = tarballs[-1]
        CORPUS_VERSIONS["sources"][pkg] = tarball[len(pkg) + 1:tarball.index(".debian.tar.")]
        found = []
        with tarfile.open(os.path.join(folder, tarballs[-1])) as tf:
            for m in tf.getmembers():
                name = m.name[2:] if m.name.startswith("./") else m.name
                if not m.isfile() or not name.startswith("debian/patches/"):
                    continue
                if not re.search(r"\.(patch|diff)$|^debian/patches/[^/.]+$", name) or \
                        name.endswith("/series"):
                    continue
                data = tf.extractfile(m).read(MAX_BYTES_PER_FILE)
                if b"\0" in data[:8000] or not re.search(rb"(?m)^(@@ -\d|--- |\+\+\+ )", data):
                    continue
                found.append((name, data))
        found.sort(key=lambda f: path_hash("source-patch", pkg, f[0]))
        for name, data in found[:SOURCE_PATCHES_PER_PACKAGE]:
            out.append(("source-patch:%s:%s" % (pkg, name), "source-patches:" + pkg, data))
        log("patches of %s: %d of %d" % (pkg, min(len(found), SOURCE_PATCHES_PER_PACKAGE),
                                         len(found)))
    return out


def split(corpus, salt="held-out"):
    """{language: [(origin, project, data, held_out)]}: per language, whole projects taken in an
    order fixed by their hash are held out until they hold HELD_OUT_SHARE of its files (a project
    that would take it past twice that share is passed over), and one project at least is kept
    for training."""
    out = {}
    for lang, files in corpus.items():
        size = collections.Counter(proj for _, proj, _ in files)
        order = sorted(size, key=lambda p: path_hash(salt, p))
        held, n = set(), 0
        for proj in order:
            if n >= HELD_OUT_SHARE * len(files) or len(held) + 1 >= len(order):
                break
            if n + size[proj] <= 2 * HELD_OUT_SHARE * len(files):
                held.add(proj)
                n += size[proj]
        out[lang] = [(o, p, d, p in held) for o, p, d in files]
    return out


# ---------------------------------------------------------------------------------------------
# Windows: what users paste is short, so training and evaluation both read windows of
# WINDOW_MIN..WINDOW_MAX lines, their lengths log-uniform (median about 17 lines).

WINDOW_MIN, WINDOW_MAX = 5, 60


def fence_interior(lines):
    """Per line: whether it lies inside a fenced code block (between two lines that start with
    ``` or ~~~), the fences themselves not included."""
    out, inside = [], False
    for line in lines:
        fence = line.startswith(b"```") or line.startswith(b"~~~")
        out.append(inside and not fence)
        if fence:
            inside = not inside
    return out


def windows(data, rng, count, lang=None):
    """count windows of data. A window of a Markdown file whose every non-blank line lies inside
    a code fence is dropped (and so neither trained on nor scored): it holds only the fence's
    language, which is what a user would paste it as, and has not one line of Markdown. The
    generator draws the same numbers either way, so the other windows do not move."""
    lines = data.split(b"\n")
    if len(lines) <= WINDOW_MIN:
        return [data]
    interior = fence_interior(lines) if lang == "Markdown" else None
    out = []
    for _ in range(count):
        n = int(math.exp(rng.uniform(math.log(WINDOW_MIN), math.log(WINDOW_MAX + 1))))
        n = max(WINDOW_MIN, min(n, len(lines)))
        start = rng.randrange(0, len(lines) - n + 1)
        if interior is not None and all(interior[i] or not lines[i].strip()
                                        for i in range(start, start + n)):
            continue
        out.append(b"\n".join(lines[start:start + n]))
    return out


def training_windows_per_file(data):
    """More windows than the report reads, short files included: the small configuration
    languages have few files, and the tuning needs many of their windows."""
    return min(TRAIN_WINDOWS_PER_FILE_MAX, 2 + data.count(b"\n") // 25)


def windows_per_file(data):
    return min(WINDOWS_PER_FILE_MAX, 1 + data.count(b"\n") // 40)


def hint_rules():
    """The hint table, read from src/language/guess.cpp so that it is kept in one place; each
    rule's language as the model names it."""
    path = os.path.join(ROOT, "src", "language", "guess.cpp")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    rules = []
    for key, pattern in re.findall(r'\{"([^"]+)",\s*R"re\((.*?)\)re"\}', text, re.S):
        py = pattern.replace(r"\/", "/")
        rules.append((NAME_OF_KEY[key], re.compile(py.encode(), re.ASCII)))
    assert len(rules) >= 20, "hint table not found in guess.cpp"
    return rules


def candidates(rules, text):
    return [l for l, rx in rules if rx.search(text)]


# ---------------------------------------------------------------------------------------------
# Training: naive Bayes counts over whole files and windows give the starting weights; an
# averaged perceptron then tunes them, and a bias per language, on training windows ranked among
# the candidates that the hint rules give them, which is the decision the guesser asks for.


def gather(corpus):
    """Reads the training side of corpus: token counts per language, the number of projects each
    token appears in (up to VOCAB_MIN_PROJECTS), the perceptron's examples (language index,
    candidate indexes, token counts) and the TOML-against-INI decision's (language, evidence)."""
    rng = random.Random(3)
    rules = hint_rules()
    counts = {lang: collections.Counter() for lang in LANGUAGES}
    projects = collections.defaultdict(set)
    examples = []
    toml_ini = []  # (language, evidence counts) of TOML and INI texts with both candidates
    for lang, files in corpus.items():
        li = LANGUAGES.index(lang)
        for _, proj, data, held_out in files:
            if held_out:
                continue
            texts = [data] + windows(data, rng, training_windows_per_file(data), lang)
            for k, text in enumerate(texts):
                toks = list(features(text))
                if k == 0:
                    toks = toks[:MAX_FEATURES_PER_FILE]
                    for t in set(toks):
                        if len(projects[t]) < VOCAB_MIN_PROJECTS:
                            projects[t].add(proj)
                tc = collections.Counter(toks)
                counts[lang].update(tc)
                t = text.strip()
                cands = candidates(rules, t)
                if lang in cands and len(cands) >= 2:
                    examples.append((li, [LANGUAGES.index(c) for c in cands],
                                     collections.Counter(features(t)) if t != text else tc))
                    if lang in ("TOML", "INI") and "TOML" in cands and "INI" in cands:
                        toml_ini.append((lang, toml_ini_evidence(t)))
    doc_freq = collections.Counter({t: len(p) for t, p in projects.items()})
    return counts, doc_freq, examples, toml_ini


def train(counts, doc_freq, examples, vocab_extra=VOCAB_EXTRA):
    import numpy as np

    rng = random.Random(3)
    total = collections.Counter()
    for lang in LANGUAGES:
        n = sum(counts[lang].values()) or 1
        for tok, c in counts[lang].items():
            total[tok] += c / n
    # Only tokens seen in several projects: a name that one project uses teaches nothing about
    # the next project's pastes, and the weights tuned below would learn it by heart.
    common = [t for t, _ in total.most_common() if doc_freq[t] >= VOCAB_MIN_PROJECTS]
    vocab = ([t for t in common if not is_extra(t)][:VOCAB_MAX]
             + [t for t in common if is_extra(t)][:vocab_extra])
    vocab.sort()
    index = {t: i for i, t in enumerate(vocab)}
    nl = len(LANGUAGES)

    # Naive Bayes log-probabilities, every language scaled to the same mass.
    cnt = np.zeros((len(vocab), nl))
    for li, lang in enumerate(LANGUAGES):
        for tok, c in counts[lang].items():
            if tok in index:
                cnt[index[tok], li] = c
    mass = cnt.sum(axis=0)
    scaled = np.where(mass > 0, cnt * (MASS / np.maximum(mass, 1)), 0.0)
    denom = scaled.sum(axis=0) + ALPHA * len(vocab)
    logp = np.log((scaled + ALPHA) / denom)
    base = np.log(ALPHA / denom)

    ex = []
    for li, cands, tc in examples:
        ids = [(index[t], c) for t, c in tc.items() if t in index]
        if ids:
            ex.append((li, np.array(cands), np.array([i for i, _ in ids]),
                       np.array([c for _, c in ids], dtype=float)))
    # As many examples of each language at most, so that the languages with the largest corpora
    # do not pull the shared weights and the biases their way.
    by_lang = collections.defaultdict(list)
    for e in ex:
        by_lang[e[0]].append(e)
    ex = []
    for li in sorted(by_lang):
        rng.shuffle(by_lang[li])
        ex.extend(by_lang[li][:EXAMPLES_PER_LANGUAGE])
    log("perceptron: %d windows and files among real candidate sets" % len(ex))
    w = logp.copy()
    bias = np.zeros(nl)
    # pair[a, c]: added to a's score when c is a candidate too, so that each candidate set gets
    # its own prior (a lone "[section]" line is INI more often than TOML, whatever else wins).
    pair = np.zeros((nl, nl))
    u = np.zeros_like(w)  # averaging: the average is w - u / steps
    ub = np.zeros(nl)
    up = np.zeros_like(pair)
    step = 1
    order = list(range(len(ex)))
    for epoch in range(EPOCHS):
        rng.shuffle(order)
        wrong = 0
        for e in order:
            li, cands, ids, cs = ex[e]
            scores = (cs @ w[np.ix_(ids, cands)] + bias[cands]
                      + pair[np.ix_(cands, cands)].sum(axis=1))
            true_k = int(np.nonzero(cands == li)[0][0])
            s_true = scores[true_k]
            scores[true_k] = -np.inf
            rival_k = int(np.argmax(scores))
            # Scores grow with the text's length; the margin does too, so long texts are not
            # updated for ever while short ones are not left on the edge.
            if s_true - scores[rival_k] <= MARGIN * math.sqrt(cs.sum()):
                wrong += s_true <= scores[rival_k]
                rival = cands[rival_k]
                delta = LEARNING_RATE * cs
                w[ids, li] += delta
                w[ids, rival] -= delta
                u[ids, li] += step * delta
                u[ids, rival] -= step * delta
                bias[li] += BIAS_RATE
                bias[rival] -= BIAS_RATE
                ub[li] += step * BIAS_RATE
                ub[rival] -= step * BIAS_RATE
                others_t = cands[cands != li]
                others_r = cands[cands != rival]
                pair[li, others_t] += PAIR_RATE
                pair[rival, others_r] -= PAIR_RATE
                up[li, others_t] += step * PAIR_RATE
                up[rival, others_r] -= step * PAIR_RATE
            step += 1
        log("epoch %d: %d of %d wrong" % (epoch + 1, wrong, len(ex)))
    w = w - u / step
    bias = bias - ub / step
    pair = pair - up / step
    np.fill_diagonal(pair, 0.0)
    return vocab, w, base, bias, pair


def model_tables(vocab, w, base):
    """{token: [(language index, quantised weight above the language's base)]}, entries that
    quantise to zero left out."""
    import numpy as np

    table = {}
    q = np.rint((w - base) * QUANT).astype(int)
    for t, tok in enumerate(vocab):
        table[tok] = [(li, int(v)) for li, v in enumerate(q[t]) if v != 0]
    return table


class Scorer:
    """Python twin of the C++ ranking, used for the held-out report."""

    def __init__(self, table, base, bias, pair, toml_ini):
        self.toml_ini = toml_ini
        self.base = [float(b) for b in base]
        self.bias = [float(b) for b in bias]
        self.pair = [[float(v) for v in row] for row in pair]
        self.w = {}
        for tok, row in table.items():
            r = list(self.base)
            for li, v in row:
                r[li] += v / QUANT
            self.w[tok] = r

    def rank(self, data, cands):
        idx = [LANGUAGES.index(c) for c in cands]
        scores = [self.bias[li] + sum(self.pair[li][c] for c in idx) for li in idx]
        seen = False
        for tok in features(data):
            row = self.w.get(tok)
            if row is None:
                continue
            seen = True
            for k, li in enumerate(idx):
                scores[k] += row[li]
        if not seen:
            return ""
        best = cands[max(range(len(idx)), key=lambda k: (scores[k], -k))]
        if best in ("TOML", "INI") and "TOML" in cands and "INI" in cands:
            best = toml_ini_decide(data, *self.toml_ini) or best
        return best


def held_out_examples(corpus):
    """The held-out texts that the ranking decides on: (language, candidates, text, is a file)."""
    rules = hint_rules()
    rng = random.Random(1)
    out = []
    for lang in LANGUAGES:
        for _, _, data, held in corpus[lang]:
            if not held:
                continue
            for k, text in enumerate([data] + windows(data, rng, windows_per_file(data), lang)):
                t = text.strip()
                cands = candidates(rules, t)
                if lang in cands and len(cands) >= 2:
                    out.append((lang, cands, t, k == 0))
    return out


def evaluate(held, scorer):
    """Logs ranking accuracy among real candidate sets on held-out windows and whole files."""
    res = collections.defaultdict(lambda: [[0, 0], [0, 0]])
    wrong = collections.Counter()
    for lang, cands, text, is_file in held:
        r = res[lang][1 if is_file else 0]
        r[1] += 1
        picked = scorer.rank(text, cands) or cands[0]
        r[0] += picked == lang
        if picked != lang and not is_file:
            wrong[lang, picked] += 1
    log("%-11s %12s %12s" % ("held out", "windows", "files"))
    for lang in LANGUAGES:
        log("%-11s %s %s" % (lang, *("%5d %5.1f%%" % (n, 100.0 * ok / n) if n else "    -  -"
                                     for ok, n in res[lang])))
    log("wrong windows (right -> picked): " + ", ".join(
        "%s -> %s %d" % (a, b, n) for (a, b), n in wrong.most_common(16)))


def write_heldout(list_path, corpus):
    """Copies the held-out files beside list_path and lists them there; returns their number."""
    base = os.path.dirname(os.path.abspath(list_path))
    folder = os.path.join(base, "heldout-files")
    subprocess.run(["rm", "-rf", folder], check=True)
    lines = []
    for lang in LANGUAGES:
        sub = re.sub(r"[^A-Za-z0-9]", lambda m: {"+": "p", "#": "sharp"}.get(m.group(), "_"),
                     lang.lower())
        os.makedirs(os.path.join(folder, sub))
        held = [(o, p, d) for o, p, d, h in corpus[lang] if h]
        for i, (origin, proj, data) in enumerate(held):
            name = re.sub(r"[^\w.+-]", "_", re.split(r"[/!:]", origin)[-1])[:60]
            rel = os.path.join("heldout-files", sub, "%04d_%s" % (i, name))
            with open(os.path.join(base, rel), "wb") as f:
                f.write(data)
            lines.append("%s\t%s\t%s\t%s\n" % (rel, lang, proj.replace("\t", " "),
                                               origin.replace("\t", " ")))
    with open(list_path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.writelines(lines)
    return len(lines)


# ---------------------------------------------------------------------------------------------
# Output


def c_bytes(data):
    out = []
    for b in data:
        if b in (34, 92):
            out.append("\\" + chr(b))
        elif 32 <= b < 127 and b != 63:  # '?' escaped: no trigraph surprises
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def wrapped(label, items, width=100):
    """Comment lines "// LABEL: a b c", continued after "//   " within width columns."""
    lines, line = [], "// %s:" % label
    for item in items:
        if len(line) + 1 + len(item) > width and not line.endswith(":"):
            lines.append(line)
            line = "//  "
        line += " " + item
    return lines + [line]


def provenance_lines(command, versions):
    """The header lines that name the command that made the model and every package of its
    corpus at the version read: enough to fetch the same corpus again and retrain."""
    lines = ["// Made by: %s" % command,
             "// Corpus: Debian 12 packages (apt-get download) and npm packages (npm pack), as below;",
             "// diffs between two releases of the packages under releases (the two newest that",
             "// apt-cache madison listed); patches of the Debian source packages under sources."]
    pkgs = versions["packages"]
    lines += wrapped("deb", ["%s=%s" % (p, v) for p, v in sorted(pkgs.items())
                             if not p.startswith("npm:")])
    lines += wrapped("npm", ["%s" % p[4:] for p in sorted(pkgs) if p.startswith("npm:")])
    lines += wrapped("releases", ["%s=%s" % (p, ",".join(v))
                                  for p, v in sorted(versions["releases"].items())])
    lines += wrapped("sources", ["%s=%s" % (p, v) for p, v in sorted(versions["sources"].items())])
    if "?" in str(versions):
        lines.append("// ?: a version not recorded when the model was made.")
    return lines


def command_line():
    """This run's command, the script's path relative to the source tree."""
    script = os.path.relpath(os.path.abspath(sys.argv[0]), ROOT)
    return " ".join(shlex.quote(a) for a in [sys.executable, script] + sys.argv[1:])


def write_model(path, table, base, bias, pair, toml_ini, nfiles):
    digest, ntok = token_digest(PROBE)
    entries = sorted((fnv1a(tok), row) for tok, row in table.items())
    hashes = [h for h, _ in entries]
    assert len(set(hashes)) == len(hashes), "token hash collision"
    lines = []
    lines.append("// Generated by scripts/train-classifier.py from %d files; do not edit." % nfiles)
    lines += provenance_lines(command_line(), CORPUS_VERSIONS)
    lines.append("// A linear model over token counts: per token, its FNV-1a hash and its weight")
    lines.append("// for each language, stored as the difference from the language's base weight.")
    lines.append("// clang-format off")
    lines.append("namespace vorlane::classifier_model {")
    lines.append("inline constexpr const char* kLanguages[] = {%s};"
                 % ", ".join('"%s"' % l for l in LANGUAGES))
    lines.append("// Weight of a vocabulary token for a language without an entry in kRows.")
    lines.append("inline constexpr float kBase[] = {%s};" % ", ".join("%.5ff" % b for b in base))
    lines.append("// Added once to every score.")
    lines.append("inline constexpr float kBias[] = {%s};" % ", ".join("%.5ff" % b for b in bias))
    lines.append("// kPairBias[a * %d + c] is added to a's score when c is a candidate too." % len(LANGUAGES))
    lines.append("inline constexpr float kPairBias[] = {")
    for row in pair:
        lines.append(",".join("%.5ff" % v for v in row) + ",")
    lines.append("};")
    lines.append("// TOML against INI: weights of log(1 + count) per evidence kind, then the bias;")
    lines.append("// above zero means TOML.")
    lines.append("inline constexpr float kTomlIniWeights[] = {%s};"
                 % ", ".join("%.5ff" % v for v in toml_ini[0]))
    lines.append("inline constexpr float kTomlIniBias = %.5ff;" % toml_ini[1])
    lines.append("// Entries hold (weight - base) * kQuant, rounded.")
    lines.append("inline constexpr float kQuant = %d;" % QUANT)
    lines.append("inline constexpr char kProbe[] = %s;" % c_bytes(PROBE))
    lines.append("inline constexpr unsigned long long kProbeDigest = 0x%016xULL;" % digest)
    lines.append("inline constexpr unsigned kProbeTokens = %d;" % ntok)
    lines.append("inline constexpr unsigned kProbeTomlIniEvidence[] = {%s};"
                 % ", ".join(str(c) for c in toml_ini_evidence(PROBE)))
    lines.append("// Token hashes, ascending.")
    lines.append("inline constexpr unsigned long long kTokenHashes[] = {")
    for i in range(0, len(hashes), 6):
        lines.append(",".join("0x%016xULL" % h for h in hashes[i:i + 6]) + ",")
    lines.append("};")
    lines.append("// Per token in the order above: the number of entries n, then n values")
    lines.append("// quantised weight * 32 + language index.")
    lines.append("inline constexpr int kRows[] = {")
    flat = []
    for _, row in entries:
        flat.append(len(row))
        flat.extend(v * 32 + li for li, v in row)
    for i in range(0, len(flat), 16):
        lines.append(",".join(str(v) for v in flat[i:i + 16]) + ",")
    lines.append("};")
    lines.append("}  // namespace vorlane::classifier_model")
    lines.append("// clang-format on")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    log("wrote %s: %d tokens, %d values, %d bytes" % (path, len(hashes), len(flat),
                                                       os.path.getsize(path)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cache", default=os.path.join(ROOT, "build", "corpus"))
    ap.add_argument("--out", default=os.path.join(ROOT, "src", "language", "classifier_model.inc"))
    ap.add_argument("--no-fetch", action="store_true", help="use only what the cache holds")
    ap.add_argument("--list-heldout", metavar="FILE",
                    help="write the held-out files and their languages to FILE; do not train")
    ap.add_argument("--validate", action="store_true",
                    help="hold out a further fifth of the training projects, train on the rest "
                    "and report on those (for tuning; the held-out projects stay unread); "
                    "the model is not written")
    ap.add_argument("--vocab-extra", type=int, default=VOCAB_EXTRA,
                    help="how many token pairs and line shapes the vocabulary keeps (0: tokens "
                    "only, for comparison)")
    args = ap.parse_args()

    packages = {source[1] for source in SOURCES}
    roots = fetch(args.cache, packages, not args.no_fetch)
    corpus = collect(roots)
    corpus["Diff"] = (corpus["Diff"] + make_diffs(corpus, SYNTHETIC_DIFFS)
                      + make_release_diffs(fetch_releases(args.cache, RELEASE_PAIRS,
                                                          not args.no_fetch))
                      + source_patches(args.cache, SOURCE_PATCH_PACKAGES, not args.no_fetch))
    corpus = split(corpus)
    for lang in LANGUAGES:
        files = corpus[lang]
        log("%-11s %5d files in %4d projects (%d files in %d held out), %d KiB" % (
            lang, len(files), len({f[1] for f in files}), sum(1 for f in files if f[3]),
            len({f[1] for f in files if f[3]}), sum(len(f[2]) for f in files) // 1024))
    if args.list_heldout:
        n = write_heldout(args.list_heldout, corpus)
        log("wrote %s: %d held-out files" % (args.list_heldout, n))
        return
    if args.validate:
        train_side = {lang: [(o, p, d) for o, p, d, h in files if not h]
                      for lang, files in corpus.items()}
        corpus = split(train_side, "validation")
    counts, doc_freq, examples, toml_ini_examples = gather(corpus)
    vocab, w, base, bias, pair = train(counts, doc_freq, examples, vocab_extra=args.vocab_extra)
    toml_ini = train_toml_ini(toml_ini_examples)
    table = model_tables(vocab, w, base)
    pair = [[round(float(v), 5) for v in row] for row in pair]
    evaluate(held_out_examples(corpus), Scorer(table, base, bias, pair, toml_ini))
    if args.validate:
        return
    write_model(args.out, table, base, bias, pair, toml_ini, sum(len(v) for v in corpus.values()))


if __name__ == "__main__":
    main()
