#!/usr/bin/python3
"""Trains the token model of the source-language classifier (src/language/classifier.cpp).

The corpus is made of real source files that Debian 12 and npm packages ship. The script fetches
the packages named in SOURCES with the ordinary clients (`apt-get download`, `npm pack`) into a
cache folder, unpacks them there (nothing is installed on the machine, no maintainer script runs),
picks the files each source names, and trains a multinomial naive Bayes over the tokens that
src/language/classifier.cpp extracts. About a tenth of the files, chosen by a hash of their path, are held
out of training and used to report accuracy per language.

Usage:
    /usr/bin/python3 scripts/train-classifier.py [--cache DIR] [--out FILE] [--no-fetch]
    /usr/bin/python3 scripts/train-classifier.py --list-heldout FILE [--cache DIR] [--no-fetch]

With --list-heldout nothing is trained: the held-out files, exactly as the training reads them
(unpacked, cut at MAX_BYTES_PER_FILE), are copied into the folder heldout-files beside FILE, and
FILE gets one line per file, "copy<TAB>language<TAB>origin", the copy's path relative to FILE's
folder and the origin "package:path" in the corpus. tools/guess_accuracy.cpp reads that list.

Needs: Python 3 standard library, apt-get with current package lists (run `apt-get update` once),
dpkg-deb, and npm for the TypeScript sources. SOURCES below names every package (about 120 Debian
12 packages, some 175 MiB of .deb files, and one pinned npm package) and the paths taken from
each; nothing else is fetched. The output is deterministic for a given set of package versions.

The tokenizer here and the one in src/language/classifier.cpp must agree byte for byte: the model stores
hashes of tokens. The generated file carries a probe text and the digest of its token stream, and
a unit test checks that the C++ tokenizer reproduces it.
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
import subprocess
import sys
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Language names as the classifier reports them (the hint table's names, plus C#).
LANGUAGES = [
    "C", "C#", "C++", "CSS", "Diff", "Dockerfile", "Go", "HTML", "INI", "Java", "JavaScript",
    "Lua", "Markdown", "PHP", "Perl", "Python", "Ruby", "Rust", "SQL", "Shell", "TOML",
    "TypeScript", "XML", "YAML",
]

RUST_CRATES = [
    "serde", "serde-json", "regex", "regex-syntax", "clap", "tokio", "anyhow", "thiserror", "log",
    "rand", "rand-core", "syn", "quote", "proc-macro2", "itertools", "hashbrown", "bytes",
    "futures-util", "futures-core", "hyper", "toml", "chrono", "memchr", "once-cell", "libc",
    "bitflags", "cfg-if", "smallvec", "indexmap", "lazy-static", "num-traits", "base64", "url",
    "serde-derive", "tempfile", "walkdir", "glob", "rayon", "crossbeam-channel", "parking-lot",
    "env-logger", "time", "uuid", "semver",
]
RUST_PACKAGES = ["librust-%s-dev" % c for c in RUST_CRATES]

PHP_PACKAGES = [
    "roundcube-core", "php-symfony-console", "php-symfony-http-foundation", "php-twig",
    "php-monolog", "php-guzzlehttp-psr7", "php-league-commonmark", "php-phpseclib3",
    "php-composer-semver",
]

# The npm packages used, pinned so that the corpus does not move.
NPM_PACKAGES = ["rxjs@7.8.1"]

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
for pkg in RUST_PACKAGES:
    SOURCES.append(("Rust", pkg, r"\.rs$", None))
    SOURCES.append(("TOML", pkg, r"/Cargo\.toml$", None))
    SOURCES.append(("Markdown", pkg, r"\.md$", None))
for pkg in PHP_PACKAGES:
    SOURCES.append(("PHP", pkg, r"\.php$", None))
for pkg in ["npm:rxjs@7.8.1", "node-typescript", "node-yaml", "googletest", "libbenchmark-dev",
            "php-league-commonmark", "golang-golang-x-tools-dev", "npm"]:
    SOURCES.append(("Markdown", pkg, r"\.md(\.gz)?$", None))

MAX_FILES_PER_LANGUAGE = 1500  # training and held-out together
MAX_BYTES_PER_FILE = 64 * 1024
MAX_TOKENS_PER_FILE = 8000  # long files must not outweigh the rest
HELD_OUT_MODULUS = 10  # one file in ten, by path hash
VOCAB_MIN_FILES = 3
VOCAB_MAX = 24000
ALPHA = 0.05  # Laplace smoothing, in units of the normalised counts below
MASS = 1_000_000  # each language's counts are scaled to this total before smoothing

# ---------------------------------------------------------------------------------------------
# Tokenizer. Mirror of tokenize() in src/language/classifier.cpp; see the comment there for the rules.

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


def tokenize(data):
    """Yields the tokens of data (bytes) as bytes, column-0 tokens also with a "^" prefix."""
    i, n = 0, len(data)
    col0 = True
    while i < n:
        c = CLS[data[i]]
        if c == "N":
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
        elif c == "D":
            i += 1
            while i < n and (CLS[data[i]] in "LD" or data[i] == 46):
                i += 1
            tok = b"0"
        else:
            while i < n and CLS[data[i]] == "P" and i - start < MAX_PUNCT:
                i += 1
            tok = data[start:i]
        if tok is not None:
            yield tok
            if col0:
                yield b"^" + tok
        col0 = False


FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK64 = (1 << 64) - 1


def fnv1a(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK64
    return h


# A text that exercises every tokenizer rule; the generated model carries it and the digest of
# its tokens so that the C++ side can prove it tokenizes identically.
PROBE = (
    b"#!/bin/sh\n# -*- mode: sh -*-\nfoo_bar1 = 0x1F + 3.14e5 - 12abc;\n"
    b"  indented <?php echo $x; ?> <!-- c --> a->b::c => {{ }} ))));;\n"
    b"\tTab\rCR\x00nul\x7fdel caf\xc3\xa9 \xff\xfe"
    b"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
    b"[section]\nkey=\"v\"\n@@ -1,2 +1 @@\n+added\n-removed\n x\n"
    b"SELECT * FROM t WHERE a <> 'b';\n```\n## Heading\n\r\n\n!@#$%^&*()_+`~\\|"
)


def token_digest(data):
    h = FNV_OFFSET
    count = 0
    for tok in tokenize(data):
        for b in fnv1a(tok).to_bytes(8, "little"):
            h = ((h ^ b) * FNV_PRIME) & MASK64
        count += 1
    return h, count


# ---------------------------------------------------------------------------------------------
# Corpus


def log(*args):
    print(*args, file=sys.stderr, flush=True)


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
            out = subprocess.run(["npm", "pack", npm_name, "--silent", "--pack-destination", debs],
                                 check=True, capture_output=True, text=True).stdout.split()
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


def path_hash(lang, path):
    return hashlib.sha256((lang + "\0" + path).encode()).digest()


def collect(roots):
    """Returns {language: [(path, data, held_out)]}."""
    by_lang = collections.defaultdict(dict)
    for lang, pkg, pattern, flt, *cap in SOURCES:
        if pkg not in roots:
            continue
        found = [(pkg + ":" + path, data) for path, data in iter_files(roots[pkg], pattern, flt)
                 if b"\0" not in data[:8000] and data.strip()]
        if cap:
            found = sorted(found, key=lambda f: path_hash(lang, f[0]))[:cap[0]]
        for path, data in found:
            by_lang[lang].setdefault(hashlib.sha256(data).digest(), (path, data))
    corpus = {}
    for lang in LANGUAGES:
        files = sorted(by_lang[lang].values(), key=lambda f: path_hash(lang, f[0]))
        files = files[:MAX_FILES_PER_LANGUAGE]
        corpus[lang] = [(p, d, path_hash("held-out", p)[0] % HELD_OUT_MODULUS == 0)
                        for p, d in files]
    return corpus


# ---------------------------------------------------------------------------------------------
# Training


def train(corpus):
    counts = {lang: collections.Counter() for lang in LANGUAGES}
    doc_freq = collections.Counter()
    for lang, files in corpus.items():
        for _, data, held_out in files:
            if held_out:
                continue
            toks = list(tokenize(data))[:MAX_TOKENS_PER_FILE]
            counts[lang].update(toks)
            doc_freq.update(set(toks))
    total = collections.Counter()
    for lang in LANGUAGES:
        n = sum(counts[lang].values()) or 1
        for tok, c in counts[lang].items():
            total[tok] += c / n
    vocab = [t for t, _ in total.most_common() if doc_freq[t] >= VOCAB_MIN_FILES][:VOCAB_MAX]
    vocab.sort()
    return counts, vocab


def model_tables(counts, vocab):
    """Scaled counts per token: {token: [(language index, count)]}, count scaled to MASS."""
    vset = set(vocab)
    scale = []
    for lang in LANGUAGES:
        n = sum(c for t, c in counts[lang].items() if t in vset)
        scale.append(MASS / n if n else 0.0)
    table = {}
    for tok in vocab:
        row = []
        for li, lang in enumerate(LANGUAGES):
            c = counts[lang].get(tok, 0)
            if c:
                row.append((li, max(1, round(c * scale[li]))))
        table[tok] = row
    return table


class Scorer:
    """Python twin of the C++ ranking, used for the held-out report."""

    def __init__(self, table):
        nv = len(table)
        totals = [0] * len(LANGUAGES)
        for row in table.values():
            for li, c in row:
                totals[li] += c
        self.logp = {}
        for tok, row in table.items():
            base = [math.log(ALPHA / (totals[li] + ALPHA * nv)) if totals[li] else -1e30
                    for li in range(len(LANGUAGES))]
            for li, c in row:
                base[li] = math.log((c + ALPHA) / (totals[li] + ALPHA * nv))
            self.logp[tok] = base

    def rank(self, data, candidates):
        idx = [LANGUAGES.index(c) for c in candidates]
        scores = [0.0] * len(idx)
        seen = False
        for tok in tokenize(data):
            row = self.logp.get(tok)
            if row is None:
                continue
            seen = True
            for k, li in enumerate(idx):
                scores[k] += row[li]
        if not seen:
            return ""
        best = max(range(len(idx)), key=lambda k: (scores[k], -k))
        return candidates[best]


def hint_rules():
    """The hint table, read from src/language/guess.cpp so that it is kept in one place."""
    path = os.path.join(ROOT, "src", "language", "guess.cpp")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return []
    rules = []
    for lang, pattern in re.findall(r'\{"([^"]+)",\s*R"re\((.*?)\)re"\}', text, re.S):
        py = pattern.replace(r"\/", "/")
        rules.append((lang, re.compile(py.encode(), re.ASCII)))
    return rules


def snippets(data, rng, count, lines=15):
    all_lines = data.split(b"\n")
    if len(all_lines) <= lines:
        return [data]
    out = []
    for _ in range(count):
        start = rng.randrange(0, len(all_lines) - lines)
        out.append(b"\n".join(all_lines[start:start + lines]))
    return out


def evaluate(corpus, scorer):
    rules = hint_rules()
    rng = random.Random(1)
    log("%-11s %5s %6s %6s %6s %6s" % ("held out", "files", "file", "snip", "cand", "csnip"))
    log("%-11s %5s %6s %6s %6s %6s" % ("", "", "all", "all", "hints", "hints"))
    sums = [0, 0, 0, 0, 0]
    for lang in LANGUAGES:
        files = [d for _, d, h in corpus[lang] if h]
        ok_file = ok_snip = n_snip = ok_c = n_c = ok_cs = n_cs = 0
        for data in files:
            ok_file += scorer.rank(data, LANGUAGES) == lang
            for snip in snippets(data, rng, 3):
                n_snip += 1
                ok_snip += scorer.rank(snip, LANGUAGES) == lang
                if rules:
                    text = snip.strip()
                    cands = [l for l, rx in rules if rx.search(text)]
                    if lang in cands and len(cands) > 1:
                        n_cs += 1
                        ok_cs += scorer.rank(text, cands) == lang
            if rules:
                cands = [l for l, rx in rules if rx.search(data.strip())]
                if lang in cands and len(cands) > 1:
                    n_c += 1
                    ok_c += scorer.rank(data.strip(), cands) == lang

        def pct(a, b):
            return "%5.1f%%" % (100.0 * a / b) if b else "    -"
        log("%-11s %5d %6s %6s %6s %6s" % (lang, len(files), pct(ok_file, len(files)),
                                           pct(ok_snip, n_snip), pct(ok_c, n_c),
                                           pct(ok_cs, n_cs)))
        sums = [a + b for a, b in zip(sums, [ok_file, len(files), ok_snip, n_snip, 0])]
    log("overall: files %.1f%%, snippets %.1f%%" % (100.0 * sums[0] / max(1, sums[1]),
                                                    100.0 * sums[2] / max(1, sums[3])))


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
        held = [(p, d) for p, d, h in corpus[lang] if h]
        for i, (origin, data) in enumerate(held):
            name = re.sub(r"[^\w.+-]", "_", re.split(r"[/!:]", origin)[-1])[:60]
            rel = os.path.join("heldout-files", sub, "%04d_%s" % (i, name))
            with open(os.path.join(base, rel), "wb") as f:
                f.write(data)
            lines.append("%s\t%s\t%s\n" % (rel, lang, origin.replace("\t", " ")))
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


def write_model(path, table, corpus):
    digest, ntok = token_digest(PROBE)
    entries = sorted((fnv1a(tok), row) for tok, row in table.items())
    hashes = [h for h, _ in entries]
    assert len(set(hashes)) == len(hashes), "token hash collision"
    lines = []
    lines.append("// Generated by scripts/train-classifier.py from %d files; do not edit."
                 % sum(len(v) for v in corpus.values()))
    lines.append("// Token statistics only: per token, its FNV-1a hash and its count in each")
    lines.append("// language, scaled so that every language sums to the same mass.")
    lines.append("// clang-format off")
    lines.append("namespace vorlane::classifier_model {")
    lines.append("inline constexpr const char* kLanguages[] = {%s};"
                 % ", ".join('"%s"' % l for l in LANGUAGES))
    lines.append("inline constexpr double kAlpha = %r;" % ALPHA)
    lines.append("inline constexpr char kProbe[] = %s;" % c_bytes(PROBE))
    lines.append("inline constexpr unsigned long long kProbeDigest = 0x%016xULL;" % digest)
    lines.append("inline constexpr unsigned kProbeTokens = %d;" % ntok)
    lines.append("// Token hashes, ascending.")
    lines.append("inline constexpr unsigned long long kTokenHashes[] = {")
    for i in range(0, len(hashes), 6):
        lines.append(",".join("0x%016xULL" % h for h in hashes[i:i + 6]) + ",")
    lines.append("};")
    lines.append("// Per token in the order above: the number of languages n, then n values")
    lines.append("// language index << 24 | scaled count.")
    lines.append("inline constexpr unsigned kCounts[] = {")
    flat = []
    for _, row in entries:
        flat.append(len(row))
        flat.extend((li << 24) | min(c, (1 << 24) - 1) for li, c in row)
    for i in range(0, len(flat), 12):
        lines.append(",".join(str(v) for v in flat[i:i + 12]) + ",")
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
    args = ap.parse_args()

    packages = {source[1] for source in SOURCES}
    roots = fetch(args.cache, packages, not args.no_fetch)
    corpus = collect(roots)
    for lang in LANGUAGES:
        files = corpus[lang]
        log("%-11s %5d files (%d held out), %d KiB" % (
            lang, len(files), sum(1 for f in files if f[2]),
            sum(len(f[1]) for f in files) // 1024))
    if args.list_heldout:
        n = write_heldout(args.list_heldout, corpus)
        log("wrote %s: %d held-out files" % (args.list_heldout, n))
        return
    counts, vocab = train(corpus)
    table = model_tables(counts, vocab)
    evaluate(corpus, Scorer(table))
    write_model(args.out, table, corpus)


if __name__ == "__main__":
    main()
