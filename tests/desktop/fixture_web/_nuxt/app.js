window.__scriptRan = true
