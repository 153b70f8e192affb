import QtQuick
import QtQuick.Controls

// A popup menu of items { title, icon, action, subItems }: an item without sub-items is an entry
// that runs its action, one with sub-items a submenu built the same way, to any depth. `builder`
// draws the control that opens it and is given `toggle`, which closes the menu when open and
// opens it otherwise.
Item {
    id: adaptive
    property var items: []
    property Component builder: null
    implicitWidth: opener.implicitWidth
    implicitHeight: opener.implicitHeight
    readonly property alias menu: rootMenu
    readonly property bool opened: rootMenu.opened

    function toggle() {
        if (rootMenu.opened) rootMenu.close()
        else rootMenu.popup(adaptive, 0, adaptive.height)
    }

    Loader {
        id: opener
        sourceComponent: adaptive.builder
        // Any control declaring `toggle` gets it, also one whose `toggle` starts undefined.
        onLoaded: if ("toggle" in item) item.toggle = adaptive.toggle
    }

    Component { id: entry; MenuItem {} }
    Component { id: submenu; Menu {} }

    // The entries and submenus belong to this item: parentless ones left a menu with a submenu
    // unable to finish its own end (its item list never emptied), which hung the application
    // when a list dropped a row holding such a menu.
    function fill(menu, list) {
        for (const item of list) {
            if (item.subItems && item.subItems.length) {
                const sub = submenu.createObject(adaptive, { title: item.title })
                submenus.push(sub)
                fill(sub, item.subItems)
                menu.addMenu(sub)
                // A menu has no icon of its own: the entry that opens it carries it.
                if (item.icon) menu.itemAt(menu.count - 1).icon.name = item.icon
            } else {
                const e = entry.createObject(adaptive, { text: item.title })
                if (item.icon) e.icon.name = item.icon
                if (item.action) e.triggered.connect(item.action)
                menu.addItem(e)
            }
        }
    }

    Menu { id: rootMenu; objectName: "adaptiveMenu" }
    // The submenus of the current items, dropped with them.
    property var submenus: []
    function rebuild() {
        while (rootMenu.count) rootMenu.removeItem(rootMenu.itemAt(0))
        for (const sub of submenus) sub.destroy()
        submenus = []
        fill(rootMenu, items)
    }
    onItemsChanged: rebuild()
    Component.onCompleted: rebuild()
}
