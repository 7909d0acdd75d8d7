"""The command line shared by the examples: which simulated arm, and how it paces its states."""
import argparse


def parse(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--model", choices=["zk2", "zk1"], default="zk2", help="the simulated arm model")
    parser.add_argument("--pacing", choices=["realtime", "lockstep"], default="realtime",
                        help="a state every millisecond, or as fast as the client answers")
    return parser.parse_args()
