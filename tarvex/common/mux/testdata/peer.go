// An independent smux and yamux peer for the multiplex session tests, on the Debian packages of
// the xtaci/smux and hashicorp/yamux libraries.
//
//	peer serve PROTO             listen on 127.0.0.1, print the port, serve one connection:
//	                             every stream the other side opens is echoed until its end
//	peer client PROTO ADDR N SIZE connect, open N streams at once, send SIZE bytes on each and
//	                             check the echo; exit status 0 when all came back intact
//
// PROTO: smux1, smux2 or yamux.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

type session interface {
	Open() (net.Conn, error)
	Accept() (net.Conn, error)
}

type smuxSession struct{ s *smux.Session }

func (s smuxSession) Open() (net.Conn, error)   { return s.s.OpenStream() }
func (s smuxSession) Accept() (net.Conn, error) { return s.s.AcceptStream() }

type yamuxSession struct{ s *yamux.Session }

func (s yamuxSession) Open() (net.Conn, error)   { return s.s.Open() }
func (s yamuxSession) Accept() (net.Conn, error) { return s.s.Accept() }

func newSession(proto string, conn net.Conn, client bool) (session, error) {
	switch proto {
	case "smux1", "smux2":
		config := smux.DefaultConfig()
		config.Version = 1
		if proto == "smux2" {
			config.Version = 2
		}
		var s *smux.Session
		var err error
		if client {
			s, err = smux.Client(conn, config)
		} else {
			s, err = smux.Server(conn, config)
		}
		return smuxSession{s}, err
	case "yamux":
		config := yamux.DefaultConfig()
		config.LogOutput = io.Discard
		var s *yamux.Session
		var err error
		if client {
			s, err = yamux.Client(conn, config)
		} else {
			s, err = yamux.Server(conn, config)
		}
		return yamuxSession{s}, err
	}
	return nil, fmt.Errorf("unknown protocol %s", proto)
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func serve(proto string) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	conn, err := ln.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	s, err := newSession(proto, conn, false)
	if err != nil {
		fail("session: %v", err)
	}
	for {
		stream, err := s.Accept()
		if err != nil {
			return
		}
		go func(c net.Conn) {
			io.Copy(c, c)
			c.Close()
		}(stream)
	}
}

func pattern(i, size int) []byte {
	b := make([]byte, size)
	for j := range b {
		b[j] = byte(i*7 + j*13 + j>>9)
	}
	return b
}

func client(proto, addr string, n, size int) {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		fail("dial: %v", err)
	}
	s, err := newSession(proto, conn, true)
	if err != nil {
		fail("session: %v", err)
	}
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			stream, err := s.Open()
			if err != nil {
				errs <- fmt.Errorf("open %d: %v", i, err)
				return
			}
			defer stream.Close()
			want := pattern(i, size)
			go stream.Write(want)
			got := make([]byte, size)
			if _, err := io.ReadFull(stream, got); err != nil {
				errs <- fmt.Errorf("stream %d: %v", i, err)
				return
			}
			if !bytes.Equal(got, want) {
				errs <- fmt.Errorf("stream %d: echo differs", i)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	fmt.Println("ok")
}

func main() {
	if len(os.Args) >= 3 && os.Args[1] == "serve" {
		serve(os.Args[2])
		return
	}
	if len(os.Args) == 6 && os.Args[1] == "client" {
		n, _ := strconv.Atoi(os.Args[4])
		size, _ := strconv.Atoi(os.Args[5])
		client(os.Args[2], os.Args[3], n, size)
		return
	}
	fail("usage: peer serve PROTO | peer client PROTO ADDR N SIZE")
}
