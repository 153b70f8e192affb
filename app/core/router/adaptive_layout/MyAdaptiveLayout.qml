import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Router
import QuarnVPN.AdaptiveLayout
import QuarnVPN.Localization

// The shell around the sections: a navigation rail beside the current section on tablet and
// desktop widths (extended, with the statistics panel at its bottom, on desktop), a bottom bar
// under it on mobile. The arrow keys that cross between navigation and page hand the focus over
// at the edges.
Item {
    id: shell
    objectName: "adaptiveLayout"
    readonly property var router: GoRouterNotifer.router
    readonly property bool isMobile: router.isMobile
    readonly property bool isDesktop: width >= 840
    // The sidebar statistics panel, drawn by the statistics screen.
    property Component statisticsPanel: null
    readonly property var destinations: router.destinations
    readonly property int selectedIndex: isMobile && router.section > 1 ? 0 : router.section
    property alias navigationScope: navigation

    function destinationNames() {
        Tr.root
        return destinations.map(d => Tr.lookup(d.labelKey))
    }

    FocusScope {
        id: navigation
        objectName: "navigationScope"
        // Anchored rather than placed by x, so a right-to-left layout mirrors the rail onto the
        // right edge; the bottom bar of mobile widths spans the width either way.
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        width: shell.isMobile ? shell.width : (shell.isDesktop ? 200 : 80)
        height: shell.isMobile ? 64 : shell.height

        Rectangle { anchors.fill: parent; color: "transparent" }
        Grid {
            id: items
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            columns: shell.isMobile ? Math.max(1, shell.destinations.length) : 1
            Repeater {
                id: destinationRepeater
                model: shell.destinations
                delegate: ItemDelegate {
                    id: destination
                    required property var modelData
                    required property int index
                    objectName: "destination_" + modelData.key
                    width: shell.isMobile ? navigation.width / Math.max(1, shell.destinations.length)
                                          : navigation.width
                    focus: index === shell.selectedIndex
                    highlighted: index === shell.selectedIndex
                    icon.name: modelData.icon
                    // Read again with each new root (a change of locale).
                    text: { Tr.root; return Tr.lookup(modelData.labelKey) }
                    display: shell.isMobile || shell.isDesktop ? AbstractButton.TextBesideIcon : AbstractButton.IconOnly
                    // Along the navigation the arrows move between destinations; across it they
                    // are left to the hand-over.
                    function moveTo(step) {
                        const next = destinationRepeater.itemAt(index + step)
                        if (next) next.forceActiveFocus()
                    }
                    Keys.onDownPressed: (event) => { if (!shell.isMobile) moveTo(1); event.accepted = !shell.isMobile }
                    Keys.onUpPressed: (event) => { if (!shell.isMobile) moveTo(-1); event.accepted = !shell.isMobile }
                    Keys.onRightPressed: (event) => { if (shell.isMobile) moveTo(1); event.accepted = shell.isMobile }
                    Keys.onLeftPressed: (event) => { if (shell.isMobile) moveTo(-1); event.accepted = shell.isMobile }
                    onClicked: shell.router.selectDestination(index)
                }
            }
        }
        Loader {
            id: panel
            objectName: "statisticsSlot"
            anchors.bottom: parent.bottom
            width: parent.width
            active: shell.isDesktop && !shell.isMobile && shell.statisticsPanel !== null
            sourceComponent: shell.statisticsPanel
            height: active && item ? item.implicitHeight : 0
        }
    }

    StackLayout {
        id: sections
        objectName: "sections"
        anchors.left: shell.isMobile ? shell.left : navigation.right
        anchors.right: shell.right
        anchors.top: shell.top
        height: shell.isMobile ? shell.height - navigation.height : shell.height
        currentIndex: Math.max(0, shell.router.section)
        Repeater {
            id: sectionViews
            model: shell.destinations
            delegate: SectionView {
                required property var modelData
                branchKey: modelData.key
                focus: index === sections.currentIndex
            }
        }
    }

    function sectionItems() {
        const list = []
        for (let i = 0; i < sectionViews.count; ++i) list.push(sectionViews.itemAt(i))
        return list
    }

    ArrowFocusHandOver {
        id: handOver
        vertical: shell.isMobile
        navigation: navigation
        sections: { sectionViews.count; return shell.sectionItems() }
        currentSection: { sectionViews.count; return sectionViews.itemAt(sections.currentIndex) }
    }
}
