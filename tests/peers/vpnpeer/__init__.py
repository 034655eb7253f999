"""The test portal and gateway: one HTTPS server whose modules serve the
portal's and the gateway's pages, and the gateway's ESP end."""
