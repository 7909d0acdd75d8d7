"""The command line shared by the examples: which simulated arm, and how it paces its states."""
import argparse


def parse(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--model", choices=["zk2", "zk1"], default="zk2", help="the simulated arm model")
    # Lockstep waits for each command, so a busy machine cannot make the client miss one.
    parser.add_argument("--pacing", choices=["realtime", "lockstep"], default="lockstep",
                        help="a state every millisecond as an arm sends them, or as fast as the client answers")
    return parser.parse_args()
