"""A small slice of a Debian archive as a graph, shared by the guide's
examples: `Package` nodes with a name, version, section, installed size (KiB)
and description, and a `DEPENDS` edge from each package to each package it
depends on."""

PACKAGES = [
    # name, version, section, installed size, description
    ("apt", "2.6.1", "admin", 4300, "commandline package manager"),
    ("dpkg", "1.21.22", "admin", 6800, "Debian package management system"),
    ("libc6", "2.36", "libs", 12900, "GNU C Library: Shared libraries"),
    ("libapt-pkg6.0", "2.6.1", "libs", 3300, "package management runtime library"),
    ("aptitude", "0.8.13", "admin", 4400, "terminal-based package manager"),
    ("synaptic", "0.91.3", "admin", 7300, "graphical package manager"),
    ("unattended-upgrades", "2.9.1", "admin", 300, "automatic installation of security upgrades"),
    ("apt-listchanges", "3.24", "admin", 400, "package change history notification tool"),
    ("python3-apt", "2.6.0", "python", 700, "Python 3 interface to libapt-pkg"),
    ("zlib1g", "1.2.13", "libs", 160, "compression library - runtime"),
]

DEPENDS = [
    ("apt", "dpkg"), ("apt", "libc6"), ("apt", "libapt-pkg6.0"), ("dpkg", "libc6"), ("dpkg", "zlib1g"),
    ("libapt-pkg6.0", "libc6"), ("libapt-pkg6.0", "zlib1g"), ("aptitude", "apt"), ("aptitude", "libc6"),
    ("synaptic", "apt"), ("unattended-upgrades", "python3-apt"), ("python3-apt", "apt"),
    ("apt-listchanges", "python3-apt"), ("zlib1g", "libc6"),
]


def load(graph):
    """Writes the packages and their dependencies in one transaction; returns {name: node id}."""
    tx = graph.begin_transaction()
    ids = {}
    for name, version, section, size, description in PACKAGES:
        ids[name] = tx.add_node("Package", {"name": name, "version": version, "section": section,
                                            "installed_size": size, "description": description})
    for package, dependency in DEPENDS:
        tx.add_edge(ids[package], ids[dependency], "DEPENDS", {})
    tx.commit()
    return ids
