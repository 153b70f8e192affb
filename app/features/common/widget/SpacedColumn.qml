import QtQuick

// `spaceBy`: its items one below the other with a gap 2 pixels high between neighbours.
Column {
    spacing: 2
}
